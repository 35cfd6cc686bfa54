/*
 * Draws the rounded rectangles used by the controls. One path builder clamps the radius, and the
 * fill and inner-stroke helpers draw that path antialiased between save and restore, so the
 * caller's pen, brush and hints are unchanged afterwards.
 */
#include "Tavi_Ruved/screens/controls/Shapes.h"

#include <QPainter>

#include <algorithm>

namespace tavi::screens {

QPainterPath continuousRoundedRect(const QRectF &rect, qreal radius)
{
    QPainterPath path;
    // Clamps the radius to between 0 and half the shorter side; for example, radius 11 on a 40 by
    // 20 rect becomes 10, and a negative radius becomes 0.
    const qreal r = std::clamp(radius, qreal(0), std::min(rect.width(), rect.height()) / 2);
    path.addRoundedRect(rect, r, r);
    return path;
}

void strokeInside(QPainter &painter, const QRectF &rect, qreal radius, qreal width, const QColor &color)
{
    const qreal half = width / 2;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(color, width);
    pen.setJoinStyle(Qt::MiterJoin);
    pen.setCapStyle(Qt::FlatCap);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // Insetting by half the pen width puts the stroke's outer edge on the rect. Shrinking the
    // radius by the same half keeps the curve concentric; for example, width 1.5 and radius 7 give
    // a path radius of 6.25.
    painter.drawPath(continuousRoundedRect(rect.adjusted(half, half, -half, -half), std::max(qreal(0), radius - half)));
    painter.restore();
}

void fillRounded(QPainter &painter, const QRectF &rect, qreal radius, const QBrush &brush)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(brush);
    painter.drawPath(continuousRoundedRect(rect, radius));
    painter.restore();
}

} // namespace tavi::screens
