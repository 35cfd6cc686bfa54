// A clipboard manager for tests: whenever a program takes the CLIPBOARD, it fetches the
// text at once, the way a clipboard history keeper does.
//
//   tavi_clipboard_manager
//
// Lines on stdout:
//   READY                  it watches the clipboard
//   FETCHED <hex>          the text a fetch received, UTF-8 in hexadecimal
//   FETCH_FAILED refused   the owner offered no text

#include "testing/x11/XcbProgramSupport.h"

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

namespace xprogram = tavi::testing::xprogram;
using xprogram::hex;
using xprogram::say;

} // namespace

int main()
{
    const xcb_screen_t *screen = nullptr;
    xcb_connection_t *connection = xprogram::connectToDisplay(&screen);
    if (!connection)
        return 1;
    // Cached extension data; first_event is the base that XFIXES event codes are added to below.
    const xcb_query_extension_reply_t *xfixes = xcb_get_extension_data(connection, &xcb_xfixes_id);
    if (!xfixes || !xfixes->present) {
        std::fprintf(stderr, "the X server has no XFIXES\n");
        return 1;
    }
    // XFIXES requests need this version handshake first; the reply's content is not used.
    std::free(xcb_xfixes_query_version_reply(connection, xcb_xfixes_query_version(connection, 5, 0), nullptr));
    const xcb_atom_t clipboard = xprogram::internAtom(connection, "CLIPBOARD");
    const xcb_atom_t utf8 = xprogram::internAtom(connection, "UTF8_STRING");
    // The property on our window where each fetched text is delivered.
    const xcb_atom_t property = xprogram::internAtom(connection, "TAVI_CLIPBOARD_MANAGER");

    // An unmapped window, as such programs use to receive what they ask for.
    const xcb_window_t window = xcb_generate_id(connection);
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_xfixes_select_selection_input(connection, window, clipboard,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
    // A round trip, so the window and the selection watch are in place on the server before READY
    // lets the test copy.
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    say("READY");

    // Events already queued are drained first, then poll sleeps up to a second waiting for more
    // data on the connection.
    pollfd fd{xcb_get_file_descriptor(connection), POLLIN, 0};
    for (;;) {
        while (xcb_generic_event_t *event = xcb_poll_for_event(connection)) {
            // Masking with 0x7f clears the sent-event bit, since the owner's SelectionNotify
            // arrives through SendEvent.
            const int type = event->response_type & 0x7f;
            if (type == xfixes->first_event + XCB_XFIXES_SELECTION_NOTIFY) {
                const auto *notify = reinterpret_cast<xcb_xfixes_selection_notify_event_t *>(event);
                // Skips ownership being cleared and ownership by our own window, and asks for
                // UTF8_STRING as of the time the owner took the clipboard.
                if (notify->owner != XCB_NONE && notify->owner != window) {
                    xcb_convert_selection(connection, window, clipboard, utf8, property, notify->selection_timestamp);
                    xcb_flush(connection);
                }
            } else if (type == XCB_SELECTION_NOTIFY) {
                const auto *notify = reinterpret_cast<xcb_selection_notify_event_t *>(event);
                // A None property is the owner's refusal.
                if (notify->property == XCB_ATOM_NONE) {
                    say("FETCH_FAILED refused");
                } else {
                    xcb_get_property_reply_t *reply = xcb_get_property_reply(
                        connection,
                        xcb_get_property(connection, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 24),
                        nullptr);
                    std::string value;
                    if (reply)
                        value.assign(static_cast<const char *>(xcb_get_property_value(reply)),
                                     size_t(xcb_get_property_value_length(reply)));
                    std::free(reply);
                    say("FETCHED " + hex(value));
                }
            }
            std::free(event);
        }
        // Exits 1 once the connection has failed, as when the X server is stopped.
        if (xcb_connection_has_error(connection))
            return 1;
        ::poll(&fd, 1, 1000);
    }
}
