#pragma once

#include "platform/desktop/PasteboardInserterError.h"
#include "platform/desktop/ProgressivePasteSession.h"

#include <QCoroTask>
#include <QString>

#include <memory>
#include <optional>

namespace tavi::desktop {

// What becomes of the user's clipboard once a paste went in.
enum class AfterPaste { restoreClipboard, keepClipboard };

// Puts text into the front application through the clipboard and a synthetic paste
// keystroke, keeping the user's clipboard. Both forms check paste trust first; without
// it they show the trust prompt and fail before the clipboard is touched. Main thread
// only.
class PasteboardInserter {
public:
    PasteboardInserter() = default;
    Q_DISABLE_COPY_MOVE(PasteboardInserter)
    virtual ~PasteboardInserter() = default;

    // Saves the clipboard, places `text`, posts the paste keystroke and completes once
    // the paste is done. Where the desktop shows when the front application fetches the
    // text, done means fetched (within a cap), and a text never fetched did not arrive:
    // pasteUnanswered, and the text stays on the clipboard for a late fetch. With
    // restoreClipboard the saved clipboard comes back afterwards, but only while the
    // clipboard still holds our text. No value means success.
    virtual QCoro::Task<std::optional<PasteboardInserterError>> paste(QString text, AfterPaste afterPaste) = 0;

    // Snapshots the clipboard now, before anything is pasted. Null exactly when paste
    // trust is missing (accessibilityRequired); the trust prompt has then been shown.
    virtual std::unique_ptr<ProgressivePasteSession> beginProgressiveSession() = 0;
};

} // namespace tavi::desktop
