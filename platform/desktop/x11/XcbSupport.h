#pragma once

#include <QtGlobal>

#include <cstdlib>
#include <memory>

// Small pieces every xcb client in this folder needs; xcb's own types stay out of headers.

struct xcb_connection_t;

namespace tavi::desktop::xcb {

// xcb hands out replies, events and errors from malloc, and the caller frees them.
struct ReplyDeleter {
    void operator()(void *p) const { std::free(p); }
};

template<typename T>
using Reply = std::unique_ptr<T, ReplyDeleter>;

// The root window of the given screen, or 0 (no window) when the display has no such screen.
quint32 screenRoot(xcb_connection_t *connection, int screenNumber);

} // namespace tavi::desktop::xcb
