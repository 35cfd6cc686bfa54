#pragma once

#include <QtGlobal>

namespace tavi {

// The floating overlay that shows the running dictation. It never takes the focus from
// the application the user dictates into. Main thread only.
class OverlayWindow {
public:
    OverlayWindow() = default;
    Q_DISABLE_COPY_MOVE(OverlayWindow)
    virtual ~OverlayWindow() = default;

    // Creates the overlay on first use, places it above the bottom of the screen and
    // brings it to the front; showing it again only repositions it.
    virtual void show() = 0;
    // Safe before the first show().
    virtual void hide() = 0;
};

} // namespace tavi
