#pragma once

#include <QColor>
#include <QPainterPath>
#include <QRectF>

class QPainter;

namespace tavi::screens {

// Every rounded surface goes through here, so a truer continuous-corner curve can replace
// the circular one in one place.
QPainterPath continuousRoundedRect(const QRectF &rect, qreal radius);

// A border that stays inside the shape: the path is inset by half the line width.
void strokeInside(QPainter &painter, const QRectF &rect, qreal radius, qreal width, const QColor &color);

void fillRounded(QPainter &painter, const QRectF &rect, qreal radius, const QBrush &brush);

} // namespace tavi::screens
