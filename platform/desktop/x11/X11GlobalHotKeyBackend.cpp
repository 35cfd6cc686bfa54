/*
 * Keeps one Grab per distinct chord in m_grabs, shared by every registration that asks for it, and
 * turns X11Connection's signals into pressed and activeChanged on those registrations. Key chords
 * are grabbed passively by key code in each Caps Lock and Num Lock combination and matched in
 * onKeyPressed, with auto-repeat filtered out. Modifier-only chords are fed from raw key events
 * into a ChordRecognizer with a single-shot timer per grab. A grab is activated when its first
 * claim arrives and is ungrabbed and freed when its last claim is released. Losing the connection
 * or a keymap change rebuilds or silences the grabs, and registrations are told only after the
 * bookkeeping is finished.
 */
#include "platform/desktop/x11/X11GlobalHotKeyBackend.h"

#include "platform/core/EventLog.h"
#include "platform/desktop/x11/X11Connection.h"
#include "platform/desktop/x11/X11KeyMap.h"

#include <QLoggingCategory>
#include <QTimer>

#include <X11/keysym.h>

#include <algorithm>

Q_LOGGING_CATEGORY(lcHotKeys, "tavi.desktop.hotkeys")

namespace tavi::desktop {

namespace {

// The only modifier bits a modifier-only chord is built from; any other bits in its
// carbonModifiers are dropped before the chord is checked.
constexpr quint32 knownCarbonModifiers = HotKeyChord::commandModifier | HotKeyChord::shiftModifier |
                                         HotKeyChord::optionModifier | HotKeyChord::controlModifier;

// Default clock for the recognizers: milliseconds on the monotonic clock, so timer deadlines are
// unaffected by wall-clock changes.
std::chrono::milliseconds steadyNow()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

void logUnavailable(HotKeyChord chord, QStringView reason)
{
    log::event(lcHotKeys(), u"hotkey_unavailable",
               {{QStringLiteral("key"), qint64(chord.keyCode)},
                {QStringLiteral("modifiers"), qint64(chord.carbonModifiers)},
                {QStringLiteral("reason"), reason}});
}

} // namespace

// The handle given out by registerChord. It holds only a guarded pointer back to the backend, so
// it may outlive the backend; detach() cuts the link so its destructor no longer calls release().
class X11HotKeyRegistration : public HotKeyRegistration {
public:
    X11HotKeyRegistration(X11GlobalHotKeyBackend *backend, HotKeyChord chord)
        : HotKeyRegistration(chord),
          m_backend(backend)
    {
    }

    ~X11HotKeyRegistration() override
    {
        if (m_backend)
            m_backend->release(this);
    }

    // Answers through the backend by chord, so every claim on one chord reports the same state.
    bool isActive() const override { return m_backend && m_backend->isActive(chord()); }

    void detach() { m_backend = nullptr; }
    void reportPress() { Q_EMIT pressed(); }
    void reportActive(bool active) { Q_EMIT activeChanged(active); }

private:
    QPointer<X11GlobalHotKeyBackend> m_backend;
};

// Per-chord state. Key chords use the block of key fields and modifier-only chords use the
// recognizer and timer, chosen by chord.isModifierOnly().
struct X11GlobalHotKeyBackend::Grab {
    HotKeyChord chord;
    // Registrations sharing this chord, not owned; the last one removed frees the Grab in
    // release().
    QList<X11HotKeyRegistration *> claims;
    bool active = false;

    // A key chord.
    QList<quint8> keycodes;
    quint16 modifiers = 0;
    quint16 ignoredModifiers = 0; // the lock modifiers, grabbed in every combination
    // Each (key code, modifier mask) pair actually grabbed on the server, kept so deactivate can
    // ungrab exactly those.
    QList<std::pair<quint8, quint16>> grabbed;
    // True from a matching press until its release; a second press while set is auto-repeat.
    bool keyDown = false;
    // Server time of the last release, compared against the next press when the server cannot mark
    // repeats itself; 0 means none yet.
    quint32 lastReleaseTime = 0;

    // A modifier-only chord.
    std::unique_ptr<ChordRecognizer> recognizer;
    // Owned by the backend as QObject parent, but deleted explicitly in deactivate.
    QTimer *timer = nullptr;
};

X11GlobalHotKeyBackend::X11GlobalHotKeyBackend(X11Connection *connection, QObject *parent,
                                               std::chrono::milliseconds modifierHoldTime, ChordRecognizer::Clock clock)
    : GlobalHotKeyBackend(parent),
      m_connection(connection),
      m_modifierHoldTime(modifierHoldTime),
      m_clock(clock ? std::move(clock) : ChordRecognizer::Clock(steadyNow))
{
    // Without a connection no signal is wired, and activate later logs every chord as unavailable.
    if (!m_connection)
        return;
    connect(m_connection, &X11Connection::keyPressed, this, &X11GlobalHotKeyBackend::onKeyPressed);
    connect(m_connection, &X11Connection::keyReleased, this, &X11GlobalHotKeyBackend::onKeyReleased);
    connect(m_connection, &X11Connection::rawKeyPressed, this, [this](quint8 keycode) { onRawKey(keycode, true); });
    connect(m_connection, &X11Connection::rawKeyReleased, this, [this](quint8 keycode) { onRawKey(keycode, false); });
    connect(m_connection, &X11Connection::connectionLost, this, &X11GlobalHotKeyBackend::onConnectionLost);
    connect(m_connection, &X11Connection::keyboardMappingChanged, this,
            &X11GlobalHotKeyBackend::onKeyboardMappingChanged);
}

X11GlobalHotKeyBackend::~X11GlobalHotKeyBackend()
{
    // The map is copied and emptied first, so nothing reached below finds these grabs in m_grabs
    // any more.
    const QList<Grab *> grabs = m_grabs.values();
    m_grabs.clear();
    QList<QPointer<X11HotKeyRegistration>> orphaned;
    for (Grab *grab : grabs) {
        const bool wasActive = grab->active;
        deactivate(*grab);
        for (X11HotKeyRegistration *claim : std::as_const(grab->claims)) {
            // Detached claims no longer call release() or ask isActive, since the backend is going
            // away.
            claim->detach();
            if (wasActive)
                orphaned.append(claim);
        }
        delete grab;
    }
    if (m_rawKeysSelected && m_connection)
        m_connection->selectRawKeyEvents(false);
    // Only claims that were active hear activeChanged(false). The QPointer skips any registration
    // that an earlier handler deleted.
    for (const QPointer<X11HotKeyRegistration> &claim : std::as_const(orphaned)) {
        if (claim)
            claim->reportActive(false);
    }
}

std::unique_ptr<HotKeyRegistration> X11GlobalHotKeyBackend::registerChord(HotKeyChord chord)
{
    auto claim = std::make_unique<X11HotKeyRegistration>(this, chord);
    // One grab per chord: a later claim joins the existing grab as it stands, active or not, and
    // activate runs only for the first.
    Grab *grab = m_grabs.value(chord);
    if (!grab) {
        grab = new Grab;
        grab->chord = chord;
        m_grabs.insert(chord, grab);
        activate(*grab);
    }
    grab->claims.append(claim.get());
    return claim;
}

bool X11GlobalHotKeyBackend::isActive(HotKeyChord chord) const
{
    const Grab *grab = m_grabs.value(chord);
    // Also checks the live connection, so a broken connection reads as inactive even before
    // onConnectionLost has run.
    return grab && grab->active && m_connection && m_connection->isConnected();
}

void X11GlobalHotKeyBackend::onConnectionLost()
{
    // The server took every grab with the connection; nothing can be given back.
    QList<QPointer<X11HotKeyRegistration>> silenced;
    for (Grab *grab : std::as_const(m_grabs)) {
        if (!grab->active)
            continue;
        // Emptied before deactivate so no ungrab request is sent over the dead connection.
        grab->grabbed.clear();
        deactivate(*grab);
        logUnavailable(grab->chord, u"x11_connection_lost");
        for (X11HotKeyRegistration *claim : std::as_const(grab->claims))
            silenced.append(claim);
    }
    // The raw event selection went with the connection, so the flag is cleared directly instead of
    // through updateRawKeySelection.
    m_rawKeysSelected = false;
    m_heldModifierKeys.clear();
    for (const QPointer<X11HotKeyRegistration> &claim : std::as_const(silenced)) {
        if (claim)
            claim->reportActive(false);
    }
}

void X11GlobalHotKeyBackend::onKeyboardMappingChanged()
{
    if (!m_connection || !m_connection->isConnected())
        return;
    // A key chord is grabbed by key code, and a new layout may put its key symbol on
    // another key (or none), or bind Alt and Super to other modifier bits: grab again.
    // Modifier-only chords read the map at each raw event and need nothing.
    QList<std::pair<QPointer<X11HotKeyRegistration>, bool>> changed;
    for (Grab *grab : std::as_const(m_grabs)) {
        if (grab->chord.isModifierOnly())
            continue;
        // Only grabs whose active state flipped are reported; a chord that is regrabbed onto
        // different keys stays silent.
        const bool wasActive = grab->active;
        deactivate(*grab);
        grab->keycodes.clear();
        // A key held across the remap would otherwise make the next press count as auto-repeat.
        grab->keyDown = false;
        activateKeyChord(*grab);
        if (grab->active != wasActive) {
            for (X11HotKeyRegistration *claim : std::as_const(grab->claims))
                changed.append({claim, grab->active});
        }
    }
    log::debugEvent(lcHotKeys(), u"hotkeys_regrabbed", {{QStringLiteral("chords"), qint64(m_grabs.size())}});
    for (const auto &[claim, active] : std::as_const(changed)) {
        if (claim)
            claim->reportActive(active);
    }
}

void X11GlobalHotKeyBackend::release(X11HotKeyRegistration *claim)
{
    Grab *grab = m_grabs.value(claim->chord());
    if (!grab)
        return;
    grab->claims.removeOne(claim);
    if (!grab->claims.isEmpty())
        return;
    m_grabs.remove(grab->chord);
    deactivate(*grab);
    delete grab;
    // Drops the XInput2 raw event selection once no active modifier-only chord needs it.
    updateRawKeySelection();
}

void X11GlobalHotKeyBackend::activate(Grab &grab)
{
    if (!m_connection || !m_connection->isConnected()) {
        logUnavailable(grab.chord, u"no_x11_display");
        return;
    }
    if (grab.chord.isModifierOnly())
        activateModifierChord(grab);
    else
        activateKeyChord(grab);
}

void X11GlobalHotKeyBackend::activateKeyChord(Grab &grab)
{
    const std::optional<quint32> keysym = x11keys::keysymForMacKeyCode(grab.chord.keyCode);
    if (!keysym) {
        logUnavailable(grab.chord, u"unknown_key");
        return;
    }
    grab.keycodes = m_connection->keycodesForKeysym(*keysym);
    if (grab.keycodes.isEmpty()) {
        logUnavailable(grab.chord, u"key_not_on_keyboard");
        return;
    }
    // Example: Command+Option gives controlMask 0x04 plus the bit Alt_L is bound to; with Alt on
    // Mod1 that is 0x04 | 0x08 = 0x0c.
    grab.modifiers = xModifiers(grab.chord.carbonModifiers);
    const quint16 numLock = m_connection->modifierMaskForKeysym(XK_Num_Lock);
    grab.ignoredModifiers = X11Connection::lockMask | numLock;
    // Caps Lock and Num Lock are part of the state the server matches against, so each
    // combination of them needs a grab of its own.
    QList<quint16> variants{0, X11Connection::lockMask};
    if (numLock != 0)
        variants << numLock << quint16(numLock | X11Connection::lockMask);

    X11Connection::GrabResult refusal = X11Connection::GrabResult::grabbed;
    for (quint8 keycode : std::as_const(grab.keycodes)) {
        for (quint16 variant : std::as_const(variants)) {
            const quint16 modifiers = grab.modifiers | variant;
            const X11Connection::GrabResult result = m_connection->grabKey(keycode, modifiers);
            // One refusal anywhere stops the loops, and every grab made so far is undone below, so
            // a chord is grabbed entirely or not at all.
            if (result != X11Connection::GrabResult::grabbed) {
                refusal = result;
                break;
            }
            grab.grabbed.append({keycode, modifiers});
        }
        if (refusal != X11Connection::GrabResult::grabbed)
            break;
    }
    if (refusal != X11Connection::GrabResult::grabbed) {
        for (const auto &[keycode, modifiers] : std::as_const(grab.grabbed))
            m_connection->ungrabKey(keycode, modifiers);
        grab.grabbed.clear();
        log::event(lcHotKeys(), u"hotkey_grab_refused",
                   {{QStringLiteral("key"), qint64(grab.chord.keyCode)},
                    {QStringLiteral("modifiers"), qint64(grab.chord.carbonModifiers)},
                    {QStringLiteral("reason"),
                     refusal == X11Connection::GrabResult::taken ? u"taken_by_another_program" : u"refused"}});
        return;
    }
    grab.active = true;
}

void X11GlobalHotKeyBackend::activateModifierChord(Grab &grab)
{
    // Example: a chord with Command and Shift keeps just those two bits; a chord whose bits are
    // all unknown is refused as having no modifiers.
    const quint32 chordMask = grab.chord.carbonModifiers & knownCarbonModifiers;
    if (chordMask == 0) {
        logUnavailable(grab.chord, u"no_modifiers");
        return;
    }
    if (!m_connection->hasXInput2()) {
        logUnavailable(grab.chord, u"no_raw_key_events");
        return;
    }
    // Set before updateRawKeySelection, which selects raw events only when some active
    // modifier-only grab exists; reset if the selection failed.
    grab.active = true;
    updateRawKeySelection();
    if (!m_rawKeysSelected) {
        grab.active = false;
        logUnavailable(grab.chord, u"no_raw_key_events");
        return;
    }
    // Seeded with the modifiers already held, so keys down before registration count as the
    // starting state.
    grab.recognizer = std::make_unique<ChordRecognizer>(chordMask, heldCarbonModifiers(), m_clock, m_modifierHoldTime);
    grab.timer = new QTimer(this);
    grab.timer->setSingleShot(true);
    grab.timer->setTimerType(Qt::PreciseTimer);
    const HotKeyChord chord = grab.chord;
    connect(grab.timer, &QTimer::timeout, this, [this, chord] {
        // The grab is looked up by chord at each timeout, and the lambda returns when it was
        // released or deactivated meanwhile.
        Grab *current = m_grabs.value(chord);
        if (!current || !current->recognizer)
            return;
        if (current->recognizer->poll()) {
            report(*current);
            return;
        }
        // A timer may fire a little early; wait out the rest.
        if (const auto deadline = current->recognizer->deadline())
            current->timer->start(std::max(std::chrono::milliseconds(1), *deadline - m_clock()));
    });
}

void X11GlobalHotKeyBackend::deactivate(Grab &grab)
{
    if (m_connection) {
        for (const auto &[keycode, modifiers] : std::as_const(grab.grabbed))
            m_connection->ungrabKey(keycode, modifiers);
    }
    grab.grabbed.clear();
    // Deleting the timer also drops its pending timeout and lambda connection.
    delete grab.timer;
    grab.timer = nullptr;
    grab.recognizer.reset();
    grab.active = false;
}

void X11GlobalHotKeyBackend::report(Grab &grab)
{
    // A handler may register or release claims, even this grab's last one.
    QList<QPointer<X11HotKeyRegistration>> listeners;
    for (X11HotKeyRegistration *claim : std::as_const(grab.claims))
        listeners.append(claim);
    for (const QPointer<X11HotKeyRegistration> &claim : std::as_const(listeners)) {
        if (claim)
            claim->reportPress();
    }
}

void X11GlobalHotKeyBackend::onKeyPressed(quint8 keycode, quint16 state, quint32 time)
{
    QList<HotKeyChord> pressed;
    for (Grab *grab : std::as_const(m_grabs)) {
        if (!grab->active || grab->chord.isModifierOnly() || !grab->keycodes.contains(keycode))
            continue;
        // Example: state 0x16 with ignoredModifiers 0x12 leaves 0x04, which matches a Ctrl chord
        // whatever Caps Lock and Num Lock are.
        const quint16 modifiers = state & X11Connection::allModifiersMask & ~grab->ignoredModifiers;
        if (modifiers != grab->modifiers)
            continue;
        // Auto-repeat: a press while the key is still down, or (where the server cannot
        // tell repeats apart) a press carrying the timestamp of the release just before it.
        const bool repeat = grab->keyDown || (!m_connection->hasDetectableAutoRepeat() && grab->lastReleaseTime != 0 &&
                                              time == grab->lastReleaseTime);
        // Chords are collected and reported after the loop, and each is looked up again, because a
        // handler may change m_grabs.
        grab->keyDown = true;
        if (!repeat)
            pressed.append(grab->chord);
    }
    for (const HotKeyChord &chord : std::as_const(pressed)) {
        if (Grab *grab = m_grabs.value(chord))
            report(*grab);
    }
}

void X11GlobalHotKeyBackend::onKeyReleased(quint8 keycode, quint16 state, quint32 time)
{
    // Modifiers may already be up when the key is released, so any tracked release of the key ends
    // the press.
    Q_UNUSED(state);
    for (Grab *grab : std::as_const(m_grabs)) {
        if (grab->keycodes.contains(keycode) && grab->keyDown) {
            grab->keyDown = false;
            grab->lastReleaseTime = time;
        }
    }
}

void X11GlobalHotKeyBackend::onRawKey(quint8 keycode, bool pressed)
{
    // Keys whose first-column key symbol maps to no Carbon modifier are ignored here.
    if (!m_connection || x11keys::carbonModifierForKeysym(m_connection->keysymForKeycode(keycode)) == 0)
        return;
    const quint32 before = heldCarbonModifiers();
    // A key already in the list is not added again, so a repeated raw press leaves the held set
    // unchanged.
    if (pressed && !m_heldModifierKeys.contains(keycode))
        m_heldModifierKeys.append(keycode);
    else if (!pressed)
        m_heldModifierKeys.removeAll(keycode);
    const quint32 held = heldCarbonModifiers();
    // Example: pressing right Ctrl while left Ctrl is down keeps the mask unchanged, and no
    // recognizer is told.
    if (held == before)
        return;
    for (Grab *grab : std::as_const(m_grabs)) {
        if (!grab->recognizer)
            continue;
        if (const auto deadline = grab->recognizer->modifiersChanged(held))
            grab->timer->start(std::max(std::chrono::milliseconds(0), *deadline - m_clock()));
        else
            grab->timer->stop();
    }
}

void X11GlobalHotKeyBackend::updateRawKeySelection()
{
    // Raw events are wanted only while some active modifier-only chord exists.
    const bool wanted = m_connection && std::any_of(m_grabs.cbegin(), m_grabs.cend(), [](const Grab *grab) {
                            return grab->active && grab->chord.isModifierOnly();
                        });
    if (wanted == m_rawKeysSelected)
        return;
    if (!m_connection->selectRawKeyEvents(wanted)) {
        // On failure the selection is treated as off, which activateModifierChord reads as a
        // refusal.
        m_rawKeysSelected = false;
        return;
    }
    m_rawKeysSelected = wanted;
    // The held set is rebuilt from the server's key state, since raw events missed while
    // unselected make the old list stale.
    m_heldModifierKeys.clear();
    if (wanted) {
        // Modifiers already held count as the starting state.
        for (quint8 keycode : m_connection->pressedKeycodes()) {
            if (x11keys::carbonModifierForKeysym(m_connection->keysymForKeycode(keycode)) != 0)
                m_heldModifierKeys.append(keycode);
        }
    }
}

quint32 X11GlobalHotKeyBackend::heldCarbonModifiers() const
{
    quint32 mask = 0;
    if (!m_connection)
        return mask;
    // Key symbols are looked up again each time, so the mask follows the current keymap.
    for (quint8 keycode : m_heldModifierKeys)
        mask |= x11keys::carbonModifierForKeysym(m_connection->keysymForKeycode(keycode));
    return mask;
}

quint16 X11GlobalHotKeyBackend::xModifiers(quint32 carbonModifiers) const
{
    quint16 modifiers = 0;
    if (carbonModifiers & HotKeyChord::commandModifier)
        modifiers |= X11Connection::controlMask;
    if (carbonModifiers & HotKeyChord::shiftModifier)
        modifiers |= X11Connection::shiftMask;
    if (carbonModifiers & HotKeyChord::optionModifier) {
        quint16 alt = m_connection->modifierMaskForKeysym(XK_Alt_L);
        // Some layouts put Alt on Meta_L instead; Mod1 is the fallback when neither is bound.
        if (alt == 0)
            alt = m_connection->modifierMaskForKeysym(XK_Meta_L);
        modifiers |= alt != 0 ? alt : X11Connection::mod1Mask;
    }
    if (carbonModifiers & HotKeyChord::controlModifier) {
        // Carbon's Control maps to Super here, falling back to Mod4 when Super_L is bound to no
        // modifier.
        const quint16 super = m_connection->modifierMaskForKeysym(XK_Super_L);
        modifiers |= super != 0 ? super : X11Connection::mod4Mask;
    }
    return modifiers;
}

} // namespace tavi::desktop

#include "moc_X11GlobalHotKeyBackend.cpp"
