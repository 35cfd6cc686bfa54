/*
 * Reads the X CLIPBOARD selection over an xcb connection of its own. open connects and finds the
 * root window. Each read makes a throwaway input-only requestor window and asks the owner to
 * convert the selection into a property on it. It then waits for SelectionNotify and fetches that
 * property, following the INCR protocol chunk by chunk when the owner uses it. Private keeps the
 * connection and a two-way atom/name cache that every call shares. waitFor is the one place that
 * blocks: it polls the connection's socket until the deadline. targets reads TARGETS through read
 * and turns the atoms it gets into names.
 */
#include "platform/desktop/x11/X11SelectionReader.h"

#include "platform/desktop/x11/XcbSupport.h"

#include <QHash>
#include <QScopeGuard>

#include <xcb/xcb.h>

#include <poll.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace tavi::desktop {

using xcb::Reply;

// Lives as long as the reader. The atoms and names hashes cache interned atoms in both directions,
// so each name costs at most one server round trip per connection.
struct X11SelectionReader::Private {
    xcb_connection_t *connection = nullptr;
    xcb_window_t root = XCB_NONE;
    QHash<QByteArray, xcb_atom_t> atoms;
    QHash<xcb_atom_t, QByteArray> names;

    // open's early returns drop the Private, so whatever xcb_connect handed back is disconnected
    // here too.
    ~Private()
    {
        if (connection)
            xcb_disconnect(connection);
    }

    // Interns with only_if_exists 0, so the server creates the atom if it is new. A failed request
    // gives XCB_ATOM_NONE, which is returned but not cached, so the next call asks again.
    xcb_atom_t atom(const QByteArray &name)
    {
        if (const auto it = atoms.constFind(name); it != atoms.cend())
            return *it;
        Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, uint16_t(name.size()), name.constData()), nullptr));
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        if (value != XCB_ATOM_NONE) {
            atoms.insert(name, value);
            names.insert(value, name);
        }
        return value;
    }

    // Returns names in the order of list. It drops atoms whose name request failed, and any name
    // already in the result, so {A, B, A} gives two names.
    QList<QByteArray> atomNames(const QList<xcb_atom_t> &list)
    {
        // Ask for every unknown name at once, then collect the answers.
        QList<std::pair<xcb_atom_t, xcb_get_atom_name_cookie_t>> pending;
        for (xcb_atom_t a : list) {
            if (!names.contains(a))
                pending.append({a, xcb_get_atom_name(connection, a)});
        }
        for (const auto &[a, cookie] : pending) {
            Reply<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(connection, cookie, nullptr));
            if (!reply)
                continue;
            const QByteArray name(xcb_get_atom_name_name(reply.get()), xcb_get_atom_name_name_length(reply.get()));
            names.insert(a, name);
            atoms.insert(name, a);
        }
        QList<QByteArray> result;
        for (xcb_atom_t a : list) {
            const QByteArray name = names.value(a);
            if (!name.isEmpty() && !result.contains(name))
                result.append(name);
        }
        return result;
    }

    // Waits for the first event the predicate accepts; other events are dropped (this
    // connection only ever hears about its own requestor windows).
    Reply<xcb_generic_event_t> waitFor(const std::function<bool(const xcb_generic_event_t *)> &accept,
                                       QDeadlineTimer deadline)
    {
        xcb_flush(connection);
        // Drains events already queued first, since the wanted one may have arrived alongside an
        // earlier reply. Only with the queue empty does it check for a dead connection and sleep
        // on the socket.
        for (;;) {
            while (xcb_generic_event_t *raw = xcb_poll_for_event(connection)) {
                Reply<xcb_generic_event_t> event(raw);
                if (accept(event.get()))
                    return event;
            }
            if (xcb_connection_has_error(connection))
                return nullptr;
            // QDeadlineTimer gives -1 for a deadline that never expires, which polls with no
            // timeout. A finite wait is capped at 60 s to fit poll's int, and the loop then looks
            // again.
            const qint64 remaining = deadline.remainingTime();
            if (remaining == 0)
                return nullptr;
            pollfd fd{xcb_get_file_descriptor(connection), POLLIN, 0};
            ::poll(&fd, 1, remaining < 0 ? -1 : int(std::min<qint64>(remaining, 60'000)));
        }
    }

    // A 1x1 input-only child of the root, never mapped. Its property-change mask is what brings
    // the PropertyNotify events that drive an INCR transfer.
    xcb_window_t createRequestor()
    {
        const xcb_window_t window = xcb_generate_id(connection);
        const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
        return window;
    }
};

std::unique_ptr<X11SelectionReader> X11SelectionReader::open(const QByteArray &displayName)
{
    auto d = std::make_unique<Private>();
    int screenNumber = 0;
    // An empty name passes null so xcb falls back to DISPLAY; screenNumber comes back as the
    // screen the name selects.
    d->connection = xcb_connect(displayName.isEmpty() ? nullptr : displayName.constData(), &screenNumber);
    if (!d->connection || xcb_connection_has_error(d->connection))
        return nullptr;
    d->root = xcb::screenRoot(d->connection, screenNumber);
    if (d->root == XCB_NONE)
        return nullptr;
    return std::unique_ptr<X11SelectionReader>(new X11SelectionReader(std::move(d)));
}

X11SelectionReader::X11SelectionReader(std::unique_ptr<Private> priv) : d(std::move(priv))
{
}

X11SelectionReader::~X11SelectionReader() = default;

bool X11SelectionReader::hasOwner()
{
    const xcb_atom_t clipboard = d->atom("CLIPBOARD");
    Reply<xcb_get_selection_owner_reply_t> reply(
        xcb_get_selection_owner_reply(d->connection, xcb_get_selection_owner(d->connection, clipboard), nullptr));
    return reply && reply->owner != XCB_NONE;
}

X11SelectionReader::Owner X11SelectionReader::owner(quint32 clientResource)
{
    const xcb_atom_t clipboard = d->atom("CLIPBOARD");
    Reply<xcb_get_selection_owner_reply_t> reply(
        xcb_get_selection_owner_reply(d->connection, xcb_get_selection_owner(d->connection, clipboard), nullptr));
    if (!reply || reply->owner == XCB_NONE)
        return Owner::none;
    // The server hands each client a range of resource ids; the bits outside the mask
    // name the client, the same way on every client's connection.
    const quint32 clientBits = ~xcb_get_setup(d->connection)->resource_id_mask;
    // Example: with resource_id_mask 0x001fffff, clientBits is 0xffe00000. An owner 0x04a00003 and
    // a clientResource 0x04a0001c both give 0x04a00000, so the result is client.
    return (reply->owner & clientBits) == (clientResource & clientBits) ? Owner::client : Owner::other;
}

X11SelectionReader::Targets X11SelectionReader::targets(QDeadlineTimer deadline)
{
    Targets targets;
    if (!hasOwner()) {
        targets.status = Status::noOwner;
        return targets;
    }
    // A few thousand formats is far beyond any real program.
    const Result result = read("TARGETS", deadline, 64 * 1024);
    targets.status = result.status;
    if (result.status != Status::ok)
        return targets;
    QList<xcb_atom_t> list;
    // Takes whole 4-byte atoms only, skipping a trailing partial one and XCB_ATOM_NONE entries.
    // The 64 KiB cap holds at most 16384 atoms.
    for (qsizetype i = 0; i + qsizetype(sizeof(xcb_atom_t)) <= result.data.size(); i += sizeof(xcb_atom_t)) {
        xcb_atom_t a;
        std::memcpy(&a, result.data.constData() + i, sizeof a);
        if (a != XCB_ATOM_NONE)
            list.append(a);
    }
    targets.names = d->atomNames(list);
    return targets;
}

X11SelectionReader::Result X11SelectionReader::read(const QByteArray &target, QDeadlineTimer deadline,
                                                    qsizetype maxBytes)
{
    Result result;
    xcb_connection_t *c = d->connection;
    if (xcb_connection_has_error(c))
        return result;
    const xcb_atom_t clipboard = d->atom("CLIPBOARD");
    // An unknown target is interned here rather than rejected. An owner that does not offer it
    // answers with no property, which read reports as refused.
    const xcb_atom_t targetAtom = d->atom(target);
    const xcb_atom_t property = d->atom("TAVI_SELECTION");
    const xcb_atom_t incr = d->atom("INCR");
    if (targetAtom == XCB_ATOM_NONE || property == XCB_ATOM_NONE)
        return result;

    // A fresh window per read, so an answer to an earlier read that gave up can never
    // be taken for this one.
    const xcb_window_t window = d->createRequestor();
    const auto destroyWindow = qScopeGuard([&] {
        xcb_destroy_window(c, window);
        xcb_flush(c);
    });

    // The owner answers with a SelectionNotify addressed to window, which is why the predicate
    // below matches on requestor.
    xcb_convert_selection(c, window, clipboard, targetAtom, property, XCB_CURRENT_TIME);
    Reply<xcb_generic_event_t> notify = d->waitFor(
        [window](const xcb_generic_event_t *event) {
            // The top bit of response_type marks an event sent by another client, which is how
            // owners deliver SelectionNotify, so it is masked off before comparing.
            return (event->response_type & 0x7f) == XCB_SELECTION_NOTIFY &&
                   reinterpret_cast<const xcb_selection_notify_event_t *>(event)->requestor == window;
        },
        deadline);
    if (!notify) {
        result.status = xcb_connection_has_error(c) ? Status::failed : Status::timedOut;
        return result;
    }
    // A property of None in the notify means the owner would not convert to target.
    if (reinterpret_cast<const xcb_selection_notify_event_t *>(notify.get())->property == XCB_ATOM_NONE) {
        result.status = Status::refused;
        return result;
    }

    // Asks for one word more than maxBytes allows, so an oversized value always shows. Example:
    // maxBytes 8 gives 3 words (12 bytes). A 9-byte value comes back whole with length 9 > 8; a
    // 20-byte one comes back 12 bytes long with bytes_after 8. Both end as tooLarge.
    const auto words = [](qsizetype bytes) { return uint32_t(std::min<qsizetype>(bytes / 4 + 1, 0x3fffffff)); };
    // Deleting the property tells the owner we have it; for INCR it starts the transfer.
    Reply<xcb_get_property_reply_t> first(xcb_get_property_reply(
        c, xcb_get_property(c, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, words(maxBytes)), nullptr));
    if (!first) {
        result.status = Status::failed;
        return result;
    }
    // Any type but INCR means the whole value arrived in this one property.
    if (first->type != incr) {
        const int length = xcb_get_property_value_length(first.get());
        if (first->bytes_after > 0 || length > maxBytes) {
            result.status = Status::tooLarge;
            return result;
        }
        result.data = QByteArray(static_cast<const char *>(xcb_get_property_value(first.get())), length);
        result.type = d->atomNames({first->type}).value(0);
        result.status = Status::ok;
        return result;
    }

    // Incremental transfer: the owner writes chunk after chunk, each after we delete the
    // one before; an empty chunk ends it.
    if (xcb_get_property_value_length(first.get()) >= 4) {
        // The INCR property's value is the size the owner announces. A size over maxBytes is
        // refused before a single chunk is fetched.
        quint32 announced = 0;
        std::memcpy(&announced, xcb_get_property_value(first.get()), sizeof announced);
        if (qsizetype(announced) > maxBytes) {
            result.status = Status::tooLarge;
            return result;
        }
    }
    QByteArray data;
    xcb_atom_t type = XCB_ATOM_NONE;
    for (;;) {
        // One deadline covers the whole transfer, not each chunk, so a slow owner cannot stretch a
        // read past it.
        Reply<xcb_generic_event_t> newValue = d->waitFor(
            [window, property](const xcb_generic_event_t *event) {
                if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY)
                    return false;
                const auto *change = reinterpret_cast<const xcb_property_notify_event_t *>(event);
                return change->window == window && change->atom == property && change->state == XCB_PROPERTY_NEW_VALUE;
            },
            deadline);
        if (!newValue) {
            result.status = xcb_connection_has_error(c) ? Status::failed : Status::timedOut;
            return result;
        }
        // Each chunk is asked for with only the budget still left, so the same one-word margin
        // catches a chunk that would push the total past maxBytes.
        Reply<xcb_get_property_reply_t> chunk(xcb_get_property_reply(
            c, xcb_get_property(c, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, words(maxBytes - data.size())),
            nullptr));
        if (!chunk) {
            result.status = Status::failed;
            return result;
        }
        const int length = xcb_get_property_value_length(chunk.get());
        if (chunk->bytes_after > 0 || data.size() + length > maxBytes) {
            result.status = Status::tooLarge;
            return result;
        }
        // The empty chunk ends the transfer. It does not overwrite type, so the result keeps the
        // type of the last chunk that held data.
        if (length == 0)
            break;
        type = chunk->type;
        data.append(static_cast<const char *>(xcb_get_property_value(chunk.get())), length);
    }
    result.data = data;
    result.type = d->atomNames({type}).value(0);
    result.status = Status::ok;
    return result;
}

} // namespace tavi::desktop
