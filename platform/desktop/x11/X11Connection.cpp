#include "platform/desktop/x11/X11Connection.h"

#include "platform/core/EventLog.h"
#include "platform/desktop/x11/XcbSupport.h"

#include <QAbstractEventDispatcher>
#include <QLoggingCategory>
#include <QSocketNotifier>
#include <QThread>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>
// xkb.h names a struct field `explicit`.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <memory>

Q_LOGGING_CATEGORY(lcX11, "tavi.desktop.display")

namespace tavi::desktop {

namespace {

using xcb::Reply;

constexpr quint8 badAccess = 10;

} // namespace

struct X11Connection::Private {
    xcb_connection_t *connection = nullptr;
    xcb_window_t root = XCB_NONE;
    xcb_key_symbols_t *keySymbols = nullptr;
    bool xtest = false;
    bool xinput2 = false;
    bool detectableAutoRepeat = false;
    quint8 xinputOpcode = 0;
    // 0 when the server has no keyboard extension to tell us of new layouts.
    quint8 xkbFirstEvent = 0;
    bool draining = false;
    QSocketNotifier *notifier = nullptr;

    ~Private()
    {
        if (keySymbols)
            xcb_key_symbols_free(keySymbols);
        if (connection)
            xcb_disconnect(connection);
    }
};

std::unique_ptr<X11Connection> X11Connection::open(const QByteArray &displayName, QObject *parent)
{
    auto d = std::make_unique<Private>();
    int screenNumber = 0;
    d->connection = xcb_connect(displayName.isEmpty() ? nullptr : displayName.constData(), &screenNumber);
    if (!d->connection || xcb_connection_has_error(d->connection)) {
        log::event(lcX11(), u"x11_unavailable",
                   {{QStringLiteral("display"),
                     QString::fromLocal8Bit(displayName.isEmpty() ? qgetenv("DISPLAY") : displayName)}});
        return nullptr;
    }
    d->root = xcb::screenRoot(d->connection, screenNumber);
    if (d->root == XCB_NONE)
        return nullptr;
    d->keySymbols = xcb_key_symbols_alloc(d->connection);

    xcb_connection_t *c = d->connection;
    const xcb_query_extension_reply_t *xtestExtension = xcb_get_extension_data(c, &xcb_test_id);
    if (xtestExtension && xtestExtension->present) {
        Reply<xcb_test_get_version_reply_t> version(
            xcb_test_get_version_reply(c, xcb_test_get_version(c, 2, 2), nullptr));
        d->xtest = version != nullptr;
    }
    const xcb_query_extension_reply_t *xinput = xcb_get_extension_data(c, &xcb_input_id);
    if (xinput && xinput->present) {
        Reply<xcb_input_xi_query_version_reply_t> version(
            xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
        d->xinput2 = version && version->major_version >= 2;
        d->xinputOpcode = xinput->major_opcode;
    }
    // Without this a held key repeats as release+press pairs, and a held shortcut
    // would look like a stream of separate presses.
    const xcb_query_extension_reply_t *xkb = xcb_get_extension_data(c, &xcb_xkb_id);
    if (xkb && xkb->present) {
        Reply<xcb_xkb_use_extension_reply_t> use(
            xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, 1, 0), nullptr));
        if (use && use->supported) {
            Reply<xcb_xkb_per_client_flags_reply_t> flags(xcb_xkb_per_client_flags_reply(
                c,
                xcb_xkb_per_client_flags(c, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT,
                                         XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT, 0, 0, 0),
                nullptr));
            d->detectableAutoRepeat = flags && (flags->value & XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT);
            // Having spoken to the keyboard extension, we are no longer sent the core
            // protocol's notice of a new keyboard (a layout switch that loads a new
            // keymap), so ask for the extension's own notices.
            constexpr quint16 events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
            constexpr quint16 mapParts = XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS |
                                         XCB_XKB_MAP_PART_MODIFIER_MAP | XCB_XKB_MAP_PART_VIRTUAL_MOD_MAP;
            Reply<xcb_generic_error_t> error(
                xcb_request_check(c, xcb_xkb_select_events_checked(c, XCB_XKB_ID_USE_CORE_KBD, events, 0, events,
                                                                   mapParts, mapParts, nullptr)));
            if (!error)
                d->xkbFirstEvent = xkb->first_event;
        }
    }
    return std::unique_ptr<X11Connection>(new X11Connection(std::move(d), parent));
}

X11Connection::X11Connection(std::unique_ptr<Private> priv, QObject *parent) : QObject(parent), d(std::move(priv))
{
    d->notifier = new QSocketNotifier(xcb_get_file_descriptor(d->connection), QSocketNotifier::Read, this);
    connect(d->notifier, &QSocketNotifier::activated, this, &X11Connection::drain);
    // A blocking reply may pull events into xcb's queue without the socket ever
    // becoming readable again, so look at the queue whenever the loop goes idle.
    if (QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance(thread()))
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &X11Connection::drain);
}

X11Connection::~X11Connection() = default;

bool X11Connection::isConnected() const
{
    return xcb_connection_has_error(d->connection) == 0;
}

bool X11Connection::hasXTest() const
{
    return d->xtest && isConnected();
}

bool X11Connection::hasXInput2() const
{
    return d->xinput2 && isConnected();
}

bool X11Connection::hasDetectableAutoRepeat() const
{
    return d->detectableAutoRepeat;
}

QList<quint8> X11Connection::keycodesForKeysym(quint32 keysym) const
{
    QList<quint8> result;
    Reply<xcb_keycode_t> codes(xcb_key_symbols_get_keycode(d->keySymbols, keysym));
    for (const xcb_keycode_t *code = codes.get(); code && *code != XCB_NO_SYMBOL; ++code) {
        if (!result.contains(*code))
            result.append(*code);
    }
    return result;
}

quint32 X11Connection::keysymForKeycode(quint8 keycode) const
{
    return xcb_key_symbols_get_keysym(d->keySymbols, keycode, 0);
}

namespace {

struct ModifierMap {
    int perModifier = 0;
    QList<quint8> keycodes; // 8 * perModifier, slot by slot
};

ModifierMap modifierMap(xcb_connection_t *c)
{
    ModifierMap map;
    Reply<xcb_get_modifier_mapping_reply_t> reply(
        xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr));
    if (!reply)
        return map;
    map.perModifier = reply->keycodes_per_modifier;
    const xcb_keycode_t *codes = xcb_get_modifier_mapping_keycodes(reply.get());
    const int count = xcb_get_modifier_mapping_keycodes_length(reply.get());
    for (int i = 0; i < count; ++i)
        map.keycodes.append(codes[i]);
    return map;
}

} // namespace

quint16 X11Connection::modifierMaskForKeysym(quint32 keysym) const
{
    const QList<quint8> codes = keycodesForKeysym(keysym);
    if (codes.isEmpty())
        return 0;
    const ModifierMap map = modifierMap(d->connection);
    for (int slot = 0; slot < 8 && map.perModifier > 0; ++slot) {
        for (int i = 0; i < map.perModifier; ++i) {
            const quint8 code = map.keycodes.value(slot * map.perModifier + i);
            if (code != 0 && codes.contains(code))
                return quint16(1u << slot);
        }
    }
    return 0;
}

QList<quint8> X11Connection::pressedKeycodes() const
{
    QList<quint8> result;
    Reply<xcb_query_keymap_reply_t> reply(
        xcb_query_keymap_reply(d->connection, xcb_query_keymap(d->connection), nullptr));
    if (!reply)
        return result;
    for (int byte = 0; byte < 32; ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            if (reply->keys[byte] & (1u << bit))
                result.append(quint8(byte * 8 + bit));
        }
    }
    return result;
}

QList<quint8> X11Connection::modifierKeycodes() const
{
    QList<quint8> result;
    const ModifierMap map = modifierMap(d->connection);
    for (int slot = 0; slot < 8 && map.perModifier > 0; ++slot) {
        if (slot == 1) // Lock: releasing a held Caps Lock key changes nothing
            continue;
        for (int i = 0; i < map.perModifier; ++i) {
            const quint8 code = map.keycodes.value(slot * map.perModifier + i);
            if (code != 0 && !result.contains(code))
                result.append(code);
        }
    }
    return result;
}

X11Connection::GrabResult X11Connection::grabKey(quint8 keycode, quint16 modifiers)
{
    xcb_void_cookie_t cookie =
        xcb_grab_key_checked(d->connection, 1, d->root, modifiers, keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    Reply<xcb_generic_error_t> error(xcb_request_check(d->connection, cookie));
    if (!error)
        return isConnected() ? GrabResult::grabbed : GrabResult::failed;
    return error->error_code == badAccess ? GrabResult::taken : GrabResult::failed;
}

void X11Connection::ungrabKey(quint8 keycode, quint16 modifiers)
{
    xcb_ungrab_key(d->connection, keycode, d->root, modifiers);
    xcb_flush(d->connection);
}

bool X11Connection::selectRawKeyEvents(bool enabled)
{
    if (!hasXInput2())
        return false;
    struct {
        xcb_input_event_mask_t head;
        uint32_t mask;
    } selection;
    selection.head.deviceid = XCB_INPUT_DEVICE_ALL_MASTER;
    selection.head.mask_len = 1;
    selection.mask = enabled ? (XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE) : 0;
    Reply<xcb_generic_error_t> error(xcb_request_check(
        d->connection, xcb_input_xi_select_events_checked(d->connection, d->root, 1, &selection.head)));
    return !error;
}

bool X11Connection::fakeKey(quint8 keycode, bool press)
{
    if (!hasXTest() || keycode == 0)
        return false;
    xcb_test_fake_input(d->connection, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, XCB_NONE, 0,
                        0, 0);
    return xcb_flush(d->connection) > 0;
}

bool X11Connection::sync()
{
    Reply<xcb_get_input_focus_reply_t> reply(
        xcb_get_input_focus_reply(d->connection, xcb_get_input_focus(d->connection), nullptr));
    return reply != nullptr;
}

namespace {

QStringList windowClass(xcb_connection_t *c, xcb_window_t window)
{
    Reply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr));
    if (!reply || reply->format != 8)
        return {};
    const int length = xcb_get_property_value_length(reply.get());
    if (length <= 0)
        return {};
    const QByteArray value(static_cast<const char *>(xcb_get_property_value(reply.get())), length);
    QStringList names;
    for (const QByteArray &part : value.split('\0')) {
        if (!part.isEmpty())
            names.append(QString::fromLocal8Bit(part));
    }
    return names;
}

} // namespace

X11Connection::FocusedWindow X11Connection::focusedWindow() const
{
    FocusedWindow result;
    xcb_connection_t *c = d->connection;
    Reply<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    if (!focus)
        return result;
    xcb_window_t window = focus->focus;
    if (window == XCB_NONE)
        return result;
    if (window == XCB_INPUT_FOCUS_POINTER_ROOT || window == d->root) {
        Reply<xcb_query_pointer_reply_t> pointer(xcb_query_pointer_reply(c, xcb_query_pointer(c, d->root), nullptr));
        if (!pointer || pointer->child == XCB_NONE)
            return result;
        window = pointer->child;
    }
    result.window = window;
    // The focus may sit on a child of the application's top-level window (which holds
    // WM_CLASS), or on a window manager's frame around it.
    for (int depth = 0; depth < 16 && window != XCB_NONE && window != d->root; ++depth) {
        const QStringList names = windowClass(c, window);
        if (!names.isEmpty()) {
            result.classWindow = window;
            result.windowClass = names;
            return result;
        }
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
        if (!tree)
            break;
        window = tree->parent;
    }
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, result.window), nullptr));
    if (tree) {
        const xcb_window_t *children = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
            const QStringList names = windowClass(c, children[i]);
            if (!names.isEmpty()) {
                result.classWindow = children[i];
                result.windowClass = names;
                return result;
            }
        }
    }
    return result;
}

bool X11Connection::sameClient(quint32 resource, quint32 otherResource) const
{
    // The server hands each client a range of resource ids; the bits outside the mask
    // name the client, the same on every connection.
    const quint32 clientBits = ~xcb_get_setup(d->connection)->resource_id_mask;
    return resource != 0 && otherResource != 0 && (resource & clientBits) == (otherResource & clientBits);
}

void X11Connection::drain()
{
    if (d->draining)
        return;
    d->draining = true;
    bool mappingChanged = false;
    // What the events mean is delivered by queued calls, in order, never from inside
    // this loop: a handler that opens a nested event loop (a dialog) would otherwise
    // stop the draining until it returns, leaving the socket readable and the loop
    // spinning on it, with every shortcut unheard meanwhile.
    const auto deliver = [this](auto report) { QMetaObject::invokeMethod(this, report, Qt::QueuedConnection); };
    while (xcb_generic_event_t *raw = xcb_poll_for_event(d->connection)) {
        Reply<xcb_generic_event_t> event(raw);
        const quint8 type = event->response_type & 0x7f;
        switch (type) {
        case 0: {
            const auto *error = reinterpret_cast<const xcb_generic_error_t *>(event.get());
            qCDebug(lcX11) << "x11 error" << error->error_code << "request" << error->major_code;
            break;
        }
        case XCB_KEY_PRESS: {
            const auto *key = reinterpret_cast<const xcb_key_press_event_t *>(event.get());
            deliver([this, code = key->detail, state = key->state, time = key->time] {
                Q_EMIT keyPressed(code, state, time);
            });
            break;
        }
        case XCB_KEY_RELEASE: {
            const auto *key = reinterpret_cast<const xcb_key_release_event_t *>(event.get());
            deliver([this, code = key->detail, state = key->state, time = key->time] {
                Q_EMIT keyReleased(code, state, time);
            });
            break;
        }
        case XCB_MAPPING_NOTIFY: {
            // The key map is brought up to date at once, so that every report after
            // this one is read with it.
            auto *mapping = reinterpret_cast<xcb_mapping_notify_event_t *>(event.get());
            xcb_refresh_keyboard_mapping(d->keySymbols, mapping);
            mappingChanged = true;
            break;
        }
        case XCB_GE_GENERIC: {
            const auto *generic = reinterpret_cast<const xcb_ge_generic_event_t *>(event.get());
            if (!d->xinput2 || generic->extension != d->xinputOpcode)
                break;
            const auto *rawKey = reinterpret_cast<const xcb_input_raw_key_press_event_t *>(event.get());
            const quint8 code = quint8(rawKey->detail);
            if (generic->event_type == XCB_INPUT_RAW_KEY_PRESS)
                deliver([this, code] { Q_EMIT rawKeyPressed(code); });
            else if (generic->event_type == XCB_INPUT_RAW_KEY_RELEASE)
                deliver([this, code] { Q_EMIT rawKeyReleased(code); });
            break;
        }
        default:
            if (d->xkbFirstEvent != 0 && type == d->xkbFirstEvent) {
                // The second byte of every keyboard-extension event names its kind.
                const quint8 xkbType = reinterpret_cast<const quint8 *>(event.get())[1];
                if (xkbType == XCB_XKB_NEW_KEYBOARD_NOTIFY || xkbType == XCB_XKB_MAP_NOTIFY) {
                    // The cached symbols cannot be patched from these events; read the
                    // map afresh.
                    xcb_key_symbols_free(d->keySymbols);
                    d->keySymbols = xcb_key_symbols_alloc(d->connection);
                    mappingChanged = true;
                }
            }
            break;
        }
    }
    // One layout switch arrives as a burst of notices; those read in one go are one change.
    if (mappingChanged)
        deliver([this] { Q_EMIT keyboardMappingChanged(); });
    if (xcb_connection_has_error(d->connection) && d->notifier->isEnabled()) {
        // A closed socket stays readable; without this the loop would spin on it.
        d->notifier->setEnabled(false);
        log::event(lcX11(), u"x11_connection_lost", {});
        deliver([this] { Q_EMIT connectionLost(); });
    }
    d->draining = false;
}

} // namespace tavi::desktop

#include "moc_X11Connection.cpp"
