#pragma once

// What the X client programs that play other applications in tests all need. xcb's own
// types stay out of headers, so an atom travels as the plain 32-bit id the protocol uses.

#include <cstdint>
#include <string>

struct xcb_connection_t;
struct xcb_screen_t;

namespace tavi::testing::xprogram {

// The display $DISPLAY names and the screen it selects; null, with the reason on stderr,
// when there is no X server to talk to.
xcb_connection_t *connectToDisplay(const xcb_screen_t **screen);

// XCB_ATOM_NONE (0) when the server does not answer.
std::uint32_t internAtom(xcb_connection_t *connection, const std::string &name);

// The bytes in lower-case hexadecimal: how fetched data travels on a line.
std::string hex(const std::string &bytes);

// One line on stdout, flushed at once: the test waits on these while the program runs.
void say(const std::string &line);

} // namespace tavi::testing::xprogram
