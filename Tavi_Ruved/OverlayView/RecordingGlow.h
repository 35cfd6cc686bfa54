#pragma once

#include <QRectF>

class QPainter;

namespace tavi {

// The soft light along the upper left of the listening surface, stronger with the voice.
struct RecordingGlow {
    static constexpr qreal blurRadius = 18;

    // 0 to 1: full strength from a level of 1/2.2 up.
    static qreal strength(float level);
    static qreal opacity(qreal strength) { return 0.09 + 0.13 * strength; }
    static qreal scale(qreal strength) { return 0.78 + 0.28 * strength; }
    // The circle before scaling, for a surface of this size (relative to its top left).
    static QRectF circle(const QSizeF &surface);

    static void paint(QPainter &painter, const QRectF &surface, qreal strength);
};

} // namespace tavi
