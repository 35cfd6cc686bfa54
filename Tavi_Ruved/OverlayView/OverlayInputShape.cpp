/*
 * Turns the panel's rounded surface into a device-pixel region and hands it to the shaping layer
 * as the window's input area, so clicks outside the surface pass through.
 */
#include "Tavi_Ruved/OverlayView/OverlayInputShape.h"

#include "Tavi_Ruved/OverlayView/OverlayStyle.h"
#include "platform/desktop/WindowShaping.h"

#include <QPainterPath>
#include <QRegion>
#include <QWidget>
#include <QWindow>

namespace tavi {

QRegion OverlayInputShape::surfaceRegion(qreal scale)
{
    QPainterPath path;
    const QRectF surface = OverlayStyle::surfaceRect();
    path.addRoundedRect(QRectF(surface.topLeft() * scale, surface.size() * scale), OverlayStyle::cornerRadius * scale,
                        OverlayStyle::cornerRadius * scale);
    // The fill polygon is converted to integer points, so the curved corners become a stepped
    // outline on whole pixels.
    return QRegion(path.toFillPolygon().toPolygon());
}

void OverlayInputShape::apply(QWidget &panel, desktop::WindowShaping &shaping)
{
    QWindow *window = panel.windowHandle();
    if (!window)
        return;
    shaping.setInputRegion(*window, surfaceRegion(panel.devicePixelRatioF()));
}

} // namespace tavi
