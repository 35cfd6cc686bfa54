/*
 * Colour helpers. withAlpha copies a colour with a new opacity, and both gradients run corner to
 * corner from the rect's top-left to its bottom-right: accent to accentDeep, and one near-white
 * tint to another.
 */
#include "Tavi_Ruved/screens/controls/AppPalette.h"

namespace tavi::screens::AppPalette {

QColor withAlpha(const QColor &base, qreal alpha)
{
    QColor c = base;
    c.setAlphaF(float(alpha));
    return c;
}

QLinearGradient accentGradient(const QRectF &rect)
{
    QLinearGradient g(rect.topLeft(), rect.bottomRight());
    g.setColorAt(0, accent);
    g.setColorAt(1, accentDeep);
    return g;
}

QLinearGradient heroGradient(const QRectF &rect)
{
    QLinearGradient g(rect.topLeft(), rect.bottomRight());
    g.setColorAt(0, QColor::fromRgbF(0.97f, 0.96f, 1.0f));
    g.setColorAt(1, QColor::fromRgbF(0.955f, 0.97f, 0.99f));
    return g;
}

} // namespace tavi::screens::AppPalette
