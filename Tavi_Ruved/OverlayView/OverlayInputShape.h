#pragma once

class QWidget;

namespace tavi {

// Where the panel takes clicks. A transparent pixel of an X11 window still catches the
// pointer, so the panel's margin around its rounded surface would eat clicks meant for
// the windows below; its input area is cut down to the surface itself.
class OverlayInputShape {
public:
    // The panel's input region, in its own coordinates: the rounded surface.
    static void apply(QWidget &panel);
};

} // namespace tavi
