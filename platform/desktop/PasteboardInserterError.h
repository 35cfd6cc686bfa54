#pragma once

#include <QString>

namespace tavi::desktop {

enum class PasteboardInserterError {
    accessibilityRequired,
    couldNotPostPaste,
};

// The text the overlay shows for the error, verbatim.
QString errorDescription(PasteboardInserterError error);

} // namespace tavi::desktop
