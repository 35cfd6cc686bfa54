#pragma once

#include <QtGlobal>

class QRegion;
class QWidget;

namespace tavi {

namespace desktop {
class WindowShaping;
}

// Where the panel takes clicks. A transparent pixel of an X11 window still catches the
// pointer, so the panel's margin around its rounded surface would eat clicks meant for
// the windows below; its input area is cut down to the surface itself.
class OverlayInputShape {
public:
    // The panel's input region, in its own coordinates: the rounded surface. Nothing
    // happens before the panel has a window on screen.
    static void apply(QWidget &panel, desktop::WindowShaping &shaping);

    // The rounded surface in the panel's logical coordinates.
    static QRegion surfaceRegion(qreal scale = 1);
};

} // namespace tavi
