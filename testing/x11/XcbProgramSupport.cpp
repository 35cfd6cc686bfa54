/*
 * Helpers shared by the helper X client programs: opening the display and its screen, interning
 * atoms, hex-encoding bytes, and writing report lines flushed at once.
 */
#include "testing/x11/XcbProgramSupport.h"

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>

namespace tavi::testing::xprogram {

xcb_connection_t *connectToDisplay(const xcb_screen_t **screen)
{
    int screenNumber = 0;
    xcb_connection_t *connection = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(connection)) {
        std::fprintf(stderr, "cannot connect to the X server\n");
        return nullptr;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // Steps the root iterator forward to the screen number xcb_connect chose from $DISPLAY.
    for (int i = 0; i < screenNumber; ++i)
        xcb_screen_next(&screens);
    *screen = screens.data;
    return connection;
}

std::uint32_t internAtom(xcb_connection_t *connection, const std::string &name)
{
    xcb_intern_atom_reply_t *reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, uint16_t(name.size()), name.data()), nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return value;
}

std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        // High nibble first, so the byte 0x3a becomes "3a".
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

void say(const std::string &line)
{
    std::fputs((line + "\n").c_str(), stdout);
    // Without the flush, a pipe to the test would hold the line back in its buffer.
    std::fflush(stdout);
}

} // namespace tavi::testing::xprogram
