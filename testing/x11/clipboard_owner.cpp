// Another program's clipboard, for tests: takes the CLIPBOARD with the formats given
// and serves them until some other program copies.
//
//   tavi_clipboard_owner [--text TARGET TEXT]... [--file TARGET PATH]... [--stall TARGET]...
//                        [--incr-chunk BYTES]
//
// --stall: requests for that format are never answered (a hung owner).
// --incr-chunk: data longer than this goes out in chunks of this size (INCR).
// Lines on stdout: READY once the clipboard is ours, SERVED <target> per request
// answered, LOST when another program took the clipboard (then it exits).

#include "testing/x11/XcbProgramSupport.h"

#include <xcb/xcb.h>

#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace xprogram = tavi::testing::xprogram;
using xprogram::say;

// Shared with the helpers below; main sets both before calling any of them.
xcb_connection_t *connection;
xcb_window_t window;

// One INCR transfer: the whole data, how much of it has been sent, and the type each piece
// carries.
struct Transfer {
    std::string data;
    size_t offset = 0;
    xcb_atom_t type;
};
// Incremental transfers under way, by requestor window and property.
std::map<std::pair<xcb_window_t, xcb_atom_t>, Transfer> transfers;

xcb_atom_t atom(const std::string &name)
{
    return xprogram::internAtom(connection, name);
}

// Empty when the server gives no reply; used to match --stall names and to word SERVED lines.
std::string atomName(xcb_atom_t a)
{
    xcb_get_atom_name_reply_t *reply = xcb_get_atom_name_reply(connection, xcb_get_atom_name(connection, a), nullptr);
    std::string name;
    if (reply)
        name.assign(xcb_get_atom_name_name(reply), size_t(xcb_get_atom_name_name_length(reply)));
    std::free(reply);
    return name;
}

// A server timestamp, from a property change on our own window.
xcb_timestamp_t serverTime()
{
    // The zero-length append still produces a PropertyNotify, because the window selects property
    // changes, and that event carries the server's time.
    const xcb_atom_t property = atom("TAVI_TIMESTAMP");
    xcb_change_property(connection, XCB_PROP_MODE_APPEND, window, property, XCB_ATOM_STRING, 8, 0, "");
    xcb_flush(connection);
    for (;;) {
        // Other events arriving meanwhile are freed unhandled.
        xcb_generic_event_t *event = xcb_wait_for_event(connection);
        // A broken connection falls back to CurrentTime.
        if (!event)
            return XCB_CURRENT_TIME;
        if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
            const xcb_timestamp_t time = reinterpret_cast<xcb_property_notify_event_t *>(event)->time;
            std::free(event);
            return time;
        }
        std::free(event);
    }
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::pair<std::string, std::string>> offers;
    std::set<std::string> stalled;
    size_t incrChunk = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Each option checks that its values are present; a missing value, or any other argument,
        // prints usage and exits 2.
        if (arg == "--text" && i + 2 < argc) {
            offers.emplace_back(argv[i + 1], argv[i + 2]);
            i += 2;
        } else if (arg == "--file" && i + 2 < argc) {
            std::ifstream file(argv[i + 2], std::ios::binary);
            if (!file) {
                std::fprintf(stderr, "cannot read %s\n", argv[i + 2]);
                return 2;
            }
            // The file is read whole and served as raw bytes.
            offers.emplace_back(argv[i + 1], std::string(std::istreambuf_iterator<char>(file), {}));
            i += 2;
        } else if (arg == "--stall" && i + 1 < argc) {
            stalled.insert(argv[++i]);
        } else if (arg == "--incr-chunk" && i + 1 < argc) {
            // A non-number parses as 0, which leaves INCR off.
            incrChunk = size_t(std::strtoul(argv[++i], nullptr, 10));
        } else {
            std::fprintf(stderr, "usage: %s [--text T TEXT]... [--file T PATH]... [--stall T]... [--incr-chunk N]\n",
                         argv[0]);
            return 2;
        }
    }

    const xcb_screen_t *screen = nullptr;
    connection = xprogram::connectToDisplay(&screen);
    if (!connection)
        return 1;
    window = xcb_generate_id(connection);
    const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);

    const xcb_atom_t clipboard = atom("CLIPBOARD");
    const xcb_atom_t targets = atom("TARGETS");
    const xcb_atom_t timestampAtom = atom("TIMESTAMP");
    const xcb_atom_t incr = atom("INCR");
    // If a target is given twice, the later offer's data is served, while TARGETS lists that
    // target twice.
    std::map<xcb_atom_t, size_t> offerByAtom;
    for (size_t i = 0; i < offers.size(); ++i)
        offerByAtom[atom(offers[i].first)] = i;

    // Ownership is taken with a real server time rather than CurrentTime, and the same time
    // answers TIMESTAMP requests.
    const xcb_timestamp_t owned = serverTime();
    xcb_set_selection_owner(connection, window, clipboard, owned);
    // SetSelectionOwner has no reply and can fail silently, so ownership is confirmed by asking
    // the server.
    xcb_get_selection_owner_reply_t *owner =
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, clipboard), nullptr);
    const bool ours = owner && owner->owner == window;
    std::free(owner);
    if (!ours) {
        std::fprintf(stderr, "could not take the clipboard\n");
        return 1;
    }
    say("READY");

    for (;;) {
        xcb_generic_event_t *event = xcb_wait_for_event(connection);
        if (!event)
            return 1;
        const uint8_t type = event->response_type & 0x7f;
        // Another program took the CLIPBOARD: report it and exit 0.
        if (type == XCB_SELECTION_CLEAR) {
            say("LOST");
            return 0;
        }
        if (type == XCB_PROPERTY_NOTIFY) {
            const auto *notify = reinterpret_cast<xcb_property_notify_event_t *>(event);
            const auto it = transfers.find({notify->window, notify->atom});
            // An INCR requestor deletes the property after reading each piece, and each delete
            // sends the next one. With 2500 bytes and chunk 1000 the pieces are 1000, 1000 and
            // 500, then a zero-length write ends the transfer and drops its entry. Property events
            // with no transfer, such as our own timestamp change, are ignored.
            if (notify->state == XCB_PROPERTY_DELETE && it != transfers.end()) {
                Transfer &transfer = it->second;
                const size_t size = std::min(incrChunk, transfer.data.size() - transfer.offset);
                xcb_change_property(connection, XCB_PROP_MODE_REPLACE, notify->window, notify->atom, transfer.type, 8,
                                    uint32_t(size), transfer.data.data() + transfer.offset);
                transfer.offset += size;
                if (size == 0)
                    transfers.erase(it);
                xcb_flush(connection);
            }
        }
        if (type == XCB_SELECTION_REQUEST) {
            const auto *request = reinterpret_cast<xcb_selection_request_event_t *>(event);
            const std::string name = atomName(request->target);
            xcb_selection_notify_event_t notify{};
            notify.response_type = XCB_SELECTION_NOTIFY;
            notify.time = request->time;
            notify.requestor = request->requestor;
            notify.selection = request->selection;
            notify.target = request->target;
            // A requestor that names no property gets the target atom used as the property.
            notify.property = request->property == XCB_ATOM_NONE ? request->target : request->property;
            // A stalled target gets neither data nor a SelectionNotify, so the requestor waits
            // until it gives up.
            if (stalled.count(name)) {
                std::free(event);
                continue;
            }
            if (request->target == targets) {
                // TARGETS lists TARGETS and TIMESTAMP before the offered targets, as 32-bit atoms.
                std::vector<xcb_atom_t> list{targets, timestampAtom};
                for (const auto &offer : offers)
                    list.push_back(atom(offer.first));
                xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request->requestor, notify.property,
                                    XCB_ATOM_ATOM, 32, uint32_t(list.size()), list.data());
            } else if (request->target == timestampAtom) {
                xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request->requestor, notify.property,
                                    XCB_ATOM_INTEGER, 32, 1, &owned);
            } else if (const auto offer = offerByAtom.find(request->target); offer != offerByAtom.end()) {
                const std::string &data = offers[offer->second].second;
                // Only data strictly longer than the chunk goes INCR; with chunk 0 everything goes
                // in one piece.
                if (incrChunk > 0 && data.size() > incrChunk) {
                    const uint32_t announced = uint32_t(data.size());
                    const uint32_t watch = XCB_EVENT_MASK_PROPERTY_CHANGE;
                    // Our client must select property changes on the requestor's window to see its
                    // deletes; this sets only this client's mask on that window.
                    xcb_change_window_attributes(connection, request->requestor, XCB_CW_EVENT_MASK, &watch);
                    // The INCR property carries the total length; the data follows once the
                    // requestor deletes it.
                    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request->requestor, notify.property, incr,
                                        32, 1, &announced);
                    // Keyed by requestor and property, so a new request on the same pair replaces
                    // an unfinished transfer.
                    transfers[{request->requestor, notify.property}] = Transfer{data, 0, request->target};
                } else {
                    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request->requestor, notify.property,
                                        request->target, 8, uint32_t(data.size()), data.data());
                }
            } else {
                // Unknown targets are refused with a None property.
                notify.property = XCB_ATOM_NONE;
            }
            char padded[32] = {}; // every event on the wire is 32 bytes long
            std::memcpy(padded, &notify, sizeof notify);
            // With an empty event mask, the event goes to the client that created the requestor
            // window.
            xcb_send_event(connection, 0, request->requestor, XCB_EVENT_MASK_NO_EVENT, padded);
            xcb_flush(connection);
            // SERVED follows each answer that was not a refusal; for INCR it comes when the
            // transfer is announced, not when its last piece goes out.
            if (notify.property != XCB_ATOM_NONE)
                say("SERVED " + name);
        }
        std::free(event);
    }
}
