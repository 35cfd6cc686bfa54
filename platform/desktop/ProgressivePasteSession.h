#pragma once

#include "platform/desktop/PasteboardInserterError.h"

#include <QCoroTask>
#include <QString>

#include <optional>

namespace tavi::desktop {

// Pastes a text that keeps growing (a streamed clean-up), each time only the part that
// is new, and brings the user's clipboard back once at the end. The clipboard as it
// was when the session began is what comes back.
class ProgressivePasteSession {
public:
    ProgressivePasteSession() = default;
    Q_DISABLE_COPY_MOVE(ProgressivePasteSession)
    // Implementations finish an unfinished session here: a session dropped on an
    // unexpected path must not cost the user the clipboard contents.
    virtual ~ProgressivePasteSession() = default;

    // `text` is the whole text so far. Pastes what follows insertedText(); a text that
    // does not begin with insertedText() is a revision of what was already pasted and
    // pastes nothing, as does an update after finish(). Completes once the new part
    // reached the front application, then paces before the next paste; no value means
    // success. On failure insertedText() stays as it was. Await each update before the
    // next. A session dropped while an update waits (a cancel) is finished at once; the
    // update still completes, and the restore waits for its chunk too. Once an update
    // answers pasteUnanswered, no update posts a keystroke again: each puts the part
    // that has not arrived (what follows insertedText()) where a late answer to the
    // keystroke reads it, answers pasteUnanswered again, and the clipboard is not
    // restored at the finish.
    virtual QCoro::Task<std::optional<PasteboardInserterError>> update(QString text) = 0;

    // Schedules the restore of the clipboard, also when nothing was pasted, and only
    // while the clipboard still holds our text. Only the first call counts. The
    // scheduled restore does not depend on the session object, which may be destroyed
    // right after.
    virtual void finish() = 0;

    // Everything pasted so far; not empty means text already reached the front application.
    virtual QString insertedText() const = 0;
    virtual bool isFinished() const = 0;
};

} // namespace tavi::desktop
