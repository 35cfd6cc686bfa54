/*
 * Sets a window's X input shape and detects a compositing manager, both on the connection Qt's X11
 * platform already holds. Off X11 there is no such connection, so setInputRegion does nothing and
 * hasCompositor reports true.
 */
#include "platform/desktop/x11/X11WindowShaping.h"

#include <QByteArray>
#include <QGuiApplication>
#include <QRegion>
#include <QWindow>

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <vector>

namespace tavi::desktop {

namespace {

xcb_connection_t *applicationConnection()
{
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

} // namespace

void X11WindowShaping::setInputRegion(QWindow &window, const QRegion &region)
{
    xcb_connection_t *connection = applicationConnection();
    if (!connection)
        return;
    std::vector<xcb_rectangle_t> rectangles;
    // Each QRect is narrowed to xcb's 16-bit fields.
    for (const QRect &r : region) {
        rectangles.push_back({static_cast<int16_t>(r.x()), static_cast<int16_t>(r.y()),
                              static_cast<uint16_t>(r.width()), static_cast<uint16_t>(r.height())});
    }
    // XCB_SHAPE_SO_SET replaces the whole input shape. An empty region sends no rectangles,
    // leaving the window no input area at all.
    xcb_shape_rectangles(connection, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED,
                         static_cast<xcb_window_t>(window.winId()), 0, 0, static_cast<uint32_t>(rectangles.size()),
                         rectangles.data());
    xcb_flush(connection);
}

bool X11WindowShaping::hasCompositor() const
{
    xcb_connection_t *connection = applicationConnection();
    if (!connection)
        return true;
    // The default screen's number is what the selection is named after.
    const QByteArray display = qgetenv("DISPLAY");
    const qsizetype dot = display.lastIndexOf('.');
    // ":1.2" gives "2", since its dot follows the colon. ":0", or a dot only in the host part
    // before the colon, gives "0".
    const QByteArray screen = dot > display.lastIndexOf(':') ? display.mid(dot + 1) : QByteArray("0");
    const QByteArray name = "_NET_WM_CM_S" + screen;
    // only_if_exists 1: if no client ever interned the name, the atom is None and no compositor
    // can hold it.
    xcb_intern_atom_reply_t *atom = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 1, static_cast<uint16_t>(name.size()), name.constData()), nullptr);
    if (!atom)
        return false;
    const xcb_atom_t selection = atom->atom;
    std::free(atom);
    if (selection == XCB_ATOM_NONE)
        return false;
    xcb_get_selection_owner_reply_t *owner =
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr);
    // A compositing manager holds this selection for as long as it runs.
    const bool owned = owner && owner->owner != XCB_WINDOW_NONE;
    std::free(owner);
    return owned;
}

} // namespace tavi::desktop
