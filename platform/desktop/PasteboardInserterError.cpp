#include "platform/desktop/PasteboardInserterError.h"

namespace tavi::desktop {

QString errorDescription(PasteboardInserterError error)
{
    switch (error) {
    case PasteboardInserterError::accessibilityRequired:
        return QStringLiteral("Enable Accessibility for Tavi Voviz in System Settings to paste into other apps.");
    case PasteboardInserterError::couldNotPostPaste:
        return QStringLiteral("Couldn't paste into the active app.");
    }
    return {};
}

} // namespace tavi::desktop
