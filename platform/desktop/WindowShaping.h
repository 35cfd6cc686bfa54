#pragma once

#include <QtGlobal>

class QRegion;
class QWindow;

namespace tavi::desktop {

// What a panel that floats above other windows needs from the display server: where it
// takes the pointer, and whether its translucent pixels show what lies below.
class WindowShaping {
public:
    WindowShaping() = default;
    Q_DISABLE_COPY_MOVE(WindowShaping)
    virtual ~WindowShaping() = default;

    // The window takes the pointer only inside `region` (in its device pixels); clicks
    // elsewhere reach the windows below, however its pixels look. Nothing happens where
    // the display cannot do it.
    virtual void setInputRegion(QWindow &window, const QRegion &region) = 0;

    // Whether a compositing manager runs on the default screen. Without one, translucent
    // pixels paint black.
    virtual bool hasCompositor() const = 0;
};

} // namespace tavi::desktop
