#pragma once

#include <QColor>
#include <QFont>
#include <QRectF>

namespace tavi {

// The overlay's measures (logical pixels) and colours, shared by its pieces.
struct OverlayStyle {
    static constexpr qreal surfaceWidth = 132;
    static constexpr qreal surfaceHeight = 40;
    static constexpr qreal cornerRadius = 15;
    // Around the surface, room for its shadow.
    static constexpr qreal margin = 10;
    static constexpr qreal rowInset = 8;
    static constexpr qreal buttonGap = 6;
    static constexpr qreal buttonSize = 24;

    static QRectF surfaceRect() { return {margin, margin, surfaceWidth, surfaceHeight}; }

    static QColor overlayAccent() { return {106, 90, 240}; }
    static QColor overlayAccentLight() { return {139, 123, 255}; }
    static QColor processingBackStart() { return {81, 69, 199}; }
    static QColor processingBackEnd() { return {108, 95, 213}; }
    static QColor successStart() { return {18, 166, 106}; }
    static QColor successEnd() { return {33, 191, 123}; }
    static QColor failureStart() { return {233, 133, 43}; }
    static QColor failureEnd() { return {240, 161, 62}; }

    // The system font at a size in logical pixels, which may be fractional; point sizes
    // would come out a third larger at X11's 96 dpi.
    static QFont font(qreal pixelSize, QFont::Weight weight);
};

} // namespace tavi
