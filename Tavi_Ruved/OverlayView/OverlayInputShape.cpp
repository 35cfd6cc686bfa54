#include "Tavi_Ruved/OverlayView/OverlayInputShape.h"

#include "Tavi_Ruved/OverlayView/OverlayStyle.h"

#include <QGuiApplication>
#include <QPainterPath>
#include <QRegion>
#include <QWidget>
#include <QWindow>

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <vector>

namespace tavi {

void OverlayInputShape::apply(QWidget &panel)
{
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection() || !panel.windowHandle())
        return;
    const qreal ratio = panel.devicePixelRatioF();
    QPainterPath path;
    const QRectF surface = OverlayStyle::surfaceRect();
    path.addRoundedRect(QRectF(surface.topLeft() * ratio, surface.size() * ratio), OverlayStyle::cornerRadius * ratio,
                        OverlayStyle::cornerRadius * ratio);
    const QRegion region(path.toFillPolygon().toPolygon());
    std::vector<xcb_rectangle_t> rectangles;
    for (const QRect &r : region) {
        rectangles.push_back({static_cast<int16_t>(r.x()), static_cast<int16_t>(r.y()),
                              static_cast<uint16_t>(r.width()), static_cast<uint16_t>(r.height())});
    }
    xcb_connection_t *connection = x11->connection();
    xcb_shape_rectangles(connection, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED,
                         static_cast<xcb_window_t>(panel.winId()), 0, 0, static_cast<uint32_t>(rectangles.size()),
                         rectangles.data());
    xcb_flush(connection);
}

} // namespace tavi
