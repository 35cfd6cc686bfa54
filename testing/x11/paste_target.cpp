// A paste target for tests: a focused X window that, on Ctrl+V (or Ctrl+Shift+V), asks
// for the clipboard after a configurable delay, the way a real application does it:
// TARGETS first, then the text, with the key event's timestamp.
//
//   tavi_paste_target [--delay-ms N] [--never-fetch] [--class INSTANCE CLASS]
//
// Lines on stdout:
//   READY                  the window exists and has the input focus
//   KEY <mods>v            a V key press, with its modifiers ("ctrl+", "ctrl+shift+", ...)
//   FETCHED <hex>          the text a fetch received, UTF-8 in hexadecimal
//   FETCH_FAILED <reason>  a fetch that got nothing (refused, timeout)

#include "testing/x11/XcbProgramSupport.h"

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <X11/keysym.h>

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

namespace {

namespace xprogram = tavi::testing::xprogram;
using xprogram::hex;
using xprogram::say;
using Clock = std::chrono::steady_clock;

// A queued paste: when its fetch may start, and the key press timestamp that every conversion
// request for it carries.
struct Fetch {
    Clock::time_point due;
    xcb_timestamp_t time;
};

// A fetch moves idle → targets → text, then back to idle or, for an INCR transfer, through
// incremental before idle.
enum class Stage { idle, targets, text, incremental };

xcb_connection_t *connection;
xcb_window_t window;
xcb_atom_t clipboardAtom, targetsAtom, utf8Atom, propertyAtom, incrAtom;
// Ctrl+V presses that are waiting their turn; only one fetch runs at a time, taken in press order.
std::deque<Fetch> fetches;
Stage stage = Stage::idle;
Fetch current{};
Clock::time_point stageDeadline;
std::string incoming;

xcb_atom_t atom(const char *name)
{
    return xprogram::internAtom(connection, name);
}

// Each request restarts a 5-second deadline for the current stage; the main loop reports a timeout
// when it passes.
void request(xcb_atom_t target)
{
    xcb_convert_selection(connection, window, clipboardAtom, target, propertyAtom, current.time);
    xcb_flush(connection);
    stageDeadline = Clock::now() + std::chrono::seconds(5);
}

void finishFetch(const std::string &line)
{
    say(line);
    stage = Stage::idle;
}

std::string takeProperty(xcb_atom_t *type)
{
    // The delete flag is set, so reading also removes the property. In an INCR transfer that
    // removal is what makes the owner send the next chunk. The length limit of 1 << 24 is counted
    // in 32-bit units. A failed reply yields an empty string and leaves *type unchanged.
    xcb_get_property_reply_t *reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 1, window, propertyAtom, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 24),
        nullptr);
    std::string value;
    if (reply) {
        value.assign(static_cast<const char *>(xcb_get_property_value(reply)),
                     size_t(xcb_get_property_value_length(reply)));
        if (type)
            *type = reply->type;
    }
    std::free(reply);
    return value;
}

void onSelectionNotify(const xcb_selection_notify_event_t *notify)
{
    if (notify->requestor != window)
        return;
    // The TARGETS answer is read only to clear the property. The UTF8_STRING request follows
    // whether or not that answer was refused.
    if (stage == Stage::targets) {
        takeProperty(nullptr);
        stage = Stage::text;
        request(utf8Atom);
        return;
    }
    if (stage != Stage::text)
        return;
    if (notify->property == XCB_ATOM_NONE) {
        finishFetch("FETCH_FAILED refused");
        return;
    }
    xcb_atom_t type = XCB_ATOM_NONE;
    const std::string value = takeProperty(&type);
    // An INCR reply carries no text yet; deleting it in takeProperty above tells the owner to
    // start sending chunks as new property values.
    if (type == incrAtom) {
        incoming.clear();
        stage = Stage::incremental;
        return;
    }
    finishFetch("FETCHED " + hex(value));
}

void onPropertyNotify(const xcb_property_notify_event_t *notify)
{
    // Only a new value on our own property counts; the deletions made by takeProperty also produce
    // PropertyNotify events and are ignored here.
    if (stage != Stage::incremental || notify->window != window || notify->atom != propertyAtom ||
        notify->state != XCB_PROPERTY_NEW_VALUE)
        return;
    const std::string chunk = takeProperty(nullptr);
    // An empty chunk marks the end of an INCR transfer, so everything gathered so far is reported
    // as one FETCHED line.
    if (chunk.empty())
        finishFetch("FETCHED " + hex(incoming));
    else
        incoming += chunk;
}

void onKeyPress(const xcb_key_press_event_t *key, xcb_key_symbols_t *symbols, int delayMs, bool neverFetch)
{
    // The keysym comes from column 0, the unshifted symbol, so Ctrl+Shift+V still matches XK_v.
    if (xcb_key_symbols_get_keysym(symbols, key->detail, 0) != XK_v)
        return;
    std::string mods;
    if (key->state & XCB_MOD_MASK_CONTROL)
        mods += "ctrl+";
    if (key->state & XCB_MOD_MASK_SHIFT)
        mods += "shift+";
    if (key->state & XCB_MOD_MASK_1)
        mods += "alt+";
    if (key->state & XCB_MOD_MASK_4)
        mods += "super+";
    say("KEY " + mods + "v");
    // Every V press is reported, but a fetch is queued only when Control is held. For example,
    // Ctrl+Shift+V prints "KEY ctrl+shift+v" and queues a fetch due delayMs from now.
    if (!neverFetch && (key->state & XCB_MOD_MASK_CONTROL))
        fetches.push_back({Clock::now() + std::chrono::milliseconds(delayMs), key->time});
}

void startDueFetch()
{
    // Does nothing while a fetch is in flight or before the oldest queued fetch is due.
    if (stage != Stage::idle || fetches.empty() || fetches.front().due > Clock::now())
        return;
    current = fetches.front();
    fetches.pop_front();
    stage = Stage::targets;
    request(targetsAtom);
}

// Returns the milliseconds until the active stage's deadline or the next due fetch, or 1000 when
// nothing is pending. The cast truncates, so 1 is added to avoid waking just before the deadline:
// 2.4 ms left gives 2, then 3. A deadline already past gives 0.
int pollTimeout()
{
    const Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    if (stage != Stage::idle)
        next = stageDeadline;
    else if (!fetches.empty())
        next = fetches.front().due;
    if (next == Clock::time_point::max())
        return 1000;
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    return wait < 0 ? 0 : int(wait) + 1;
}

} // namespace

int main(int argc, char **argv)
{
    int delayMs = 0;
    bool neverFetch = false;
    std::string instance = "tavi-paste-target", className = "TaviPasteTarget";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Any unknown option, or an option without its value, prints the usage and exits with 2; a
        // non-numeric delay parses as 0.
        if (arg == "--delay-ms" && i + 1 < argc)
            delayMs = std::atoi(argv[++i]);
        else if (arg == "--never-fetch")
            neverFetch = true;
        else if (arg == "--class" && i + 2 < argc) {
            instance = argv[++i];
            className = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--delay-ms N] [--never-fetch] [--class INSTANCE CLASS]\n", argv[0]);
            return 2;
        }
    }

    const xcb_screen_t *screen = nullptr;
    connection = xprogram::connectToDisplay(&screen);
    if (!connection)
        return 1;
    xcb_key_symbols_t *symbols = xcb_key_symbols_alloc(connection);
    clipboardAtom = atom("CLIPBOARD");
    targetsAtom = atom("TARGETS");
    utf8Atom = atom("UTF8_STRING");
    propertyAtom = atom("TAVI_PASTE_TARGET");
    incrAtom = atom("INCR");

    window = xcb_generate_id(connection);
    const uint32_t events = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 10, 10, 200, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK, &events);
    // WM_CLASS holds two NUL-terminated strings, instance first, and the stored length includes
    // both NULs.
    const std::string wmClass = instance + '\0' + className + '\0';
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        uint32_t(wmClass.size()), wmClass.data());
    xcb_map_window(connection, window);
    xcb_flush(connection);

    bool ready = false;
    pollfd fd{xcb_get_file_descriptor(connection), POLLIN, 0};
    for (;;) {
        while (xcb_generic_event_t *event = xcb_poll_for_event(connection)) {
            // Masking off the high bit treats sent (synthetic) events like real ones.
            switch (event->response_type & 0x7f) {
            case XCB_MAP_NOTIFY:
                if (!ready) {
                    // No window manager gives us focus, so take it.
                    xcb_set_input_focus(connection, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
                    xcb_get_input_focus_reply_t *focus =
                        xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
                    // READY is printed only once the server confirms the focus; otherwise a later
                    // MapNotify tries again.
                    ready = focus && focus->focus == window;
                    std::free(focus);
                    if (ready)
                        say("READY");
                }
                break;
            case XCB_KEY_PRESS:
                onKeyPress(reinterpret_cast<xcb_key_press_event_t *>(event), symbols, delayMs, neverFetch);
                break;
            case XCB_SELECTION_NOTIFY:
                onSelectionNotify(reinterpret_cast<xcb_selection_notify_event_t *>(event));
                break;
            case XCB_PROPERTY_NOTIFY: onPropertyNotify(reinterpret_cast<xcb_property_notify_event_t *>(event)); break;
            case XCB_MAPPING_NOTIFY:
                xcb_refresh_keyboard_mapping(symbols, reinterpret_cast<xcb_mapping_notify_event_t *>(event));
                break;
            default: break;
            }
            std::free(event);
        }
        if (xcb_connection_has_error(connection))
            return 1;
        // Timeouts are checked after the event queue is drained, so a reply that is already queued
        // wins over an expired deadline. A timed-out fetch returns to idle, and startDueFetch can
        // begin the next queued fetch in the same pass.
        if (stage != Stage::idle && Clock::now() > stageDeadline)
            finishFetch("FETCH_FAILED timeout");
        startDueFetch();
        ::poll(&fd, 1, pollTimeout());
    }
}
