/*
 * Walks the setup's screen list to the requested index and returns that screen's root, or XCB_NONE
 * past the end.
 */
#include "platform/desktop/x11/XcbSupport.h"

#include <xcb/xcb.h>

namespace tavi::desktop::xcb {

quint32 screenRoot(xcb_connection_t *connection, int screenNumber)
{
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && screens.rem; ++i)
        xcb_screen_next(&screens);
    return screens.rem ? screens.data->root : XCB_NONE;
}

} // namespace tavi::desktop::xcb
