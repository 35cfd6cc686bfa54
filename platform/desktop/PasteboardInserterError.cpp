/*
 * Maps each inserter error to the text the overlay shows. couldNotPostPaste and pasteUnanswered
 * share one message, and a value outside the enum yields an empty string.
 */
#include "platform/desktop/PasteboardInserterError.h"

namespace tavi::desktop {

QString errorDescription(PasteboardInserterError error)
{
    switch (error) {
    case PasteboardInserterError::accessibilityRequired:
        return QStringLiteral("Pasting into other apps needs an X11 session with XTEST.");
    case PasteboardInserterError::couldNotPostPaste:
    case PasteboardInserterError::pasteUnanswered: return QStringLiteral("Couldn't paste into the active app.");
    }
    return {};
}

} // namespace tavi::desktop
