/*
 * Paints the processing bar as a diagonal gradient over the whole surface, with a second gradient
 * rectangle covering its left part. Also formats the same progress value as a whole-percent label.
 */
#include "Tavi_Ruved/OverlayView/DictationProgressSurface.h"

#include "Tavi_Ruved/OverlayView/OverlayStyle.h"

#include <QLinearGradient>
#include <QPainter>

#include <cmath>

namespace tavi {

qreal DictationProgressSurface::fillWidth(qreal width) const
{
    // The fill never drops below 12: with a width of 200 at 0.03 progress, 6 is raised to 12.
    return std::max(width * progress, minimumFillWidth);
}

void DictationProgressSurface::paint(QPainter &painter, const QRectF &surface) const
{
    QLinearGradient back(surface.topLeft(), surface.bottomRight());
    back.setColorAt(0, OverlayStyle::processingBackStart());
    back.setColorAt(1, OverlayStyle::processingBackEnd());
    painter.fillRect(surface, back);
    const QRectF fill(surface.left(), surface.top(), fillWidth(surface.width()), surface.height());
    QLinearGradient front(fill.topLeft(), fill.bottomRight());
    front.setColorAt(0, OverlayStyle::overlayAccent());
    front.setColorAt(1, OverlayStyle::overlayAccentLight());
    painter.fillRect(fill, front);
}

QString ProcessingPercentage::text() const
{
    // NaN or infinity shows "0%". trunc cuts toward zero, so 0.035 gives 3.5, then 3, and -0.019
    // gives "-1%".
    const double percent = std::isfinite(progress) ? std::trunc(progress * 100) : 0;
    return QString::number(static_cast<long long>(percent)) + QLatin1Char('%');
}

} // namespace tavi
