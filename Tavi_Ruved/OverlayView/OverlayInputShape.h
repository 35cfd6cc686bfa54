#pragma once

#include <QtGlobal>

class QRegion;
class QWidget;

namespace tavi {

// Where the panel takes clicks. A transparent pixel of an X11 window still catches the
// pointer, so the panel's margin around its rounded surface would eat clicks meant for
// the windows below; its input area is cut down to the surface itself.
class OverlayInputShape {
public:
    // The panel's input region, in its own coordinates: the rounded surface.
    static void apply(QWidget &panel);

    // Whether a compositing manager runs on the panel's screen. Without one, the
    // transparent margin would paint black, so the panel is cut to its surface instead
    // (and loses its soft shadow).
    static bool hasCompositor();

    // The rounded surface in the panel's logical coordinates.
    static QRegion surfaceRegion(qreal scale = 1);
};

} // namespace tavi
