#include "Tavi_Ruved/screens/controls/AppBackdrop.h"

#include "Tavi_Ruved/screens/controls/AppPalette.h"

#include <QPainter>

namespace tavi::screens {

void AppBackdrop::paint(QPainter &painter, const QRectF &rect)
{
    painter.fillRect(rect, AppPalette::backdropBase);
    // Stops are interpolated premultiplied, so the fade through clear has no grey band.
    QLinearGradient wash(rect.topLeft(), rect.bottomRight());
    wash.setColorAt(0, AppPalette::withAlpha(AppPalette::accent, 0.025));
    wash.setColorAt(0.5, Qt::transparent);
    wash.setColorAt(1, AppPalette::withAlpha(Qt::white, 0.18));
    painter.fillRect(rect, wash);
}

void AppBackdrop::paintSurface(QPainter &painter) { paint(painter, rect()); }

} // namespace tavi::screens
