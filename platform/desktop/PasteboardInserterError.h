#pragma once

#include <QString>

namespace tavi::desktop {

enum class PasteboardInserterError {
    accessibilityRequired,
    couldNotPostPaste,
    // A paste keystroke went out and the front application did not fetch the text in
    // the whole wait. It may still act on it later, so no other keystroke may follow
    // for the same text: what it did not get yet waits on the clipboard instead.
    pasteUnanswered,
};

// The text the overlay shows for the error, verbatim.
QString errorDescription(PasteboardInserterError error);

} // namespace tavi::desktop
