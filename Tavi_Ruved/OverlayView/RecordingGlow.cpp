/*
 * Paints the white recording glow. strength() maps an input level to 0..1, and that one value sets
 * both the opacity and the size of a disc placed off the surface's upper left. paint() fills the
 * surface with a radial gradient that fades out from the disc's centre.
 */
#include "Tavi_Ruved/OverlayView/RecordingGlow.h"

#include <QPainter>
#include <QRadialGradient>

#include <cmath>

namespace tavi {

qreal RecordingGlow::strength(float level)
{
    if (std::isnan(level))
        return 0;
    // A level of 0.25 gives 0.55; 1/2.2 (about 0.4545) and anything louder give 1.
    return std::min<qreal>(level * 2.2, 1);
}

QRectF RecordingGlow::circle(const QSizeF &surface)
{
    const qreal side = 0.55 * surface.width();
    // For a surface 100 wide and 60 high, the box is 55 by 55 and starts at (-4, -75).
    return {-0.04 * surface.width(), -1.25 * surface.height(), side, side};
}

void RecordingGlow::paint(QPainter &painter, const QRectF &surface, qreal strength)
{
    const QRectF base = circle(surface.size()).translated(surface.topLeft());
    // For that 100-wide surface at strength 0, the radius is 27.5 × 0.78 = 21.45, so outer is
    // 39.45.
    const qreal radius = base.width() / 2 * scale(strength);
    const qreal outer = radius + blurRadius;
    // A radial falloff stands in for a Gaussian blur of the disc's edge.
    QColor colour(Qt::white);
    QRadialGradient gradient(base.center(), outer);
    const qreal alpha = opacity(strength);
    // Stops are fractions of outer: full alpha out to 18 px inside the edge, half at the edge,
    // none 18 px beyond it. inner clamps to 0 when the radius is under 18.
    const qreal inner = std::max<qreal>(radius - blurRadius, 0) / outer;
    colour.setAlphaF(static_cast<float>(alpha));
    gradient.setColorAt(0, colour);
    gradient.setColorAt(inner, colour);
    colour.setAlphaF(static_cast<float>(alpha / 2));
    gradient.setColorAt(radius / outer, colour);
    colour.setAlphaF(0);
    gradient.setColorAt(1, colour);
    // Filling only the surface rect keeps the light inside it, so nothing reaches the panel's
    // margin.
    painter.fillRect(surface, gradient);
}

} // namespace tavi
