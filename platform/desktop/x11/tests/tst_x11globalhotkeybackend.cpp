#include "platform/desktop/x11/X11Connection.h"
#include "platform/desktop/x11/X11GlobalHotKeyBackend.h"
#include "testing/Wait.h"
#include "testing/x11/PrivateXServer.h"

#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QEventLoop>

#include <QProcess>

#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <map>

using namespace tavi::desktop;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
using tavi::testing::PrivateXServer;
using tavi::testing::waitUntil;

namespace {

constexpr HotKeyChord commandShiftSpace{49, HotKeyChord::commandModifier | HotKeyChord::shiftModifier};
constexpr HotKeyChord optionAlone{HotKeyChord::modifierOnlyKeyCode, HotKeyChord::optionModifier};
constexpr HotKeyChord optionSpace{49, HotKeyChord::optionModifier};

// The user's keyboard: XTest key events on a connection of its own.
class Keyboard {
public:
    Keyboard() : m_connection(X11Connection::open()) {}

    bool isReady() const { return m_connection && m_connection->hasXTest(); }
    X11Connection &connection() { return *m_connection; }

    quint8 keycode(quint32 keysym) const { return m_connection->keycodesForKeysym(keysym).value(0); }
    void press(quint32 keysym) { send(keysym, true); }
    void release(quint32 keysym) { send(keysym, false); }
    // Presses the keys in order and releases them in reverse.
    void tap(const QList<quint32> &keysyms)
    {
        for (quint32 keysym : keysyms)
            press(keysym);
        for (auto it = keysyms.crbegin(); it != keysyms.crend(); ++it)
            release(*it);
    }

private:
    void send(quint32 keysym, bool down)
    {
        QVERIFY(m_connection->fakeKey(keycode(keysym), down));
        QVERIFY(m_connection->sync());
    }

    std::unique_ptr<X11Connection> m_connection;
};

// Rewrites the symbols of single keys on the server through the core protocol, as
// xmodmap does, and puts back what it changed when it goes.
class CoreKeymap {
public:
    CoreKeymap() : m_connection(xcb_connect(nullptr, nullptr))
    {
        const xcb_setup_t *setup = xcb_get_setup(m_connection);
        m_first = setup->min_keycode;
        m_count = setup->max_keycode - setup->min_keycode + 1;
        xcb_get_keyboard_mapping_reply_t *reply = xcb_get_keyboard_mapping_reply(
            m_connection, xcb_get_keyboard_mapping(m_connection, m_first, quint8(m_count)), nullptr);
        if (!reply)
            return;
        m_perKeycode = reply->keysyms_per_keycode;
        const xcb_keysym_t *syms = xcb_get_keyboard_mapping_keysyms(reply);
        m_symbols.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
        std::free(reply);
    }
    ~CoreKeymap()
    {
        restore();
        xcb_disconnect(m_connection);
    }
    void restore()
    {
        for (const auto &[keycode, symbols] : m_saved)
            write(keycode, symbols);
        m_saved.clear();
    }
    Q_DISABLE_COPY_MOVE(CoreKeymap)

    bool isReady() const { return m_perKeycode > 0; }
    // A key code that carries no symbol at all.
    quint8 unusedKeycode() const
    {
        for (int i = m_count - 1; i >= 0; --i) {
            const auto begin = m_symbols.cbegin() + i * m_perKeycode;
            if (std::all_of(begin, begin + m_perKeycode, [](xcb_keysym_t s) { return s == 0; }))
                return quint8(m_first + i);
        }
        return 0;
    }
    // The key carries only `keysym` (0: nothing) from now on.
    void set(quint8 keycode, quint32 keysym)
    {
        const auto begin = m_symbols.cbegin() + (keycode - m_first) * m_perKeycode;
        m_saved.try_emplace(keycode, begin, begin + m_perKeycode);
        std::vector<xcb_keysym_t> symbols(std::size_t(m_perKeycode), 0);
        symbols[0] = keysym;
        write(keycode, symbols);
    }

private:
    void write(quint8 keycode, const std::vector<xcb_keysym_t> &symbols)
    {
        xcb_change_keyboard_mapping(m_connection, 1, keycode, quint8(m_perKeycode), symbols.data());
        xcb_flush(m_connection);
    }

    xcb_connection_t *m_connection;
    int m_first = 0;
    int m_count = 0;
    int m_perKeycode = 0;
    std::vector<xcb_keysym_t> m_symbols;
    std::map<quint8, std::vector<xcb_keysym_t>> m_saved;
};

// Everything typed before has reached the backend once a marker chord typed after it
// has: the server reports key events in order, and the backend hears them in order.
// Shift+F1 leaves the chords under test alone (Alt is the modifier-only one).
constexpr HotKeyChord shiftF1{122, HotKeyChord::shiftModifier};

void waitForEarlierKeys(X11GlobalHotKeyBackend &backend, Keyboard &keyboard)
{
    auto marker = backend.registerChord(shiftF1);
    QVERIFY(marker->isActive());
    QSignalSpy markerPresses(marker.get(), &HotKeyRegistration::pressed);
    keyboard.tap({XK_Shift_L, XK_F1});
    QVERIFY(waitUntil([&] { return markerPresses.size() == 1; }));
}

// Presses or lets go of a key and waits until the backend has heard it: the backend
// listens on `connection`, which hands each raw key event to all its listeners at once.
void sendHeard(Keyboard &keyboard, X11Connection &connection, quint32 keysym, bool down)
{
    QSignalSpy heard(&connection, down ? &X11Connection::rawKeyPressed : &X11Connection::rawKeyReleased);
    const quint8 keycode = keyboard.keycode(keysym);
    if (down)
        keyboard.press(keysym);
    else
        keyboard.release(keysym);
    QVERIFY(waitUntil([&] {
        return std::any_of(heard.cbegin(), heard.cend(),
                           [&](const QList<QVariant> &event) { return event.first().value<quint8>() == keycode; });
    }));
}

} // namespace

class TestX11GlobalHotKeyBackend : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        m_connection = X11Connection::open();
        QVERIFY2(m_connection, "needs an X display");
        QVERIFY(m_keyboard.isReady());
    }

    void aKeyChordIsDeliveredWhateverLockKeysAreOn_data()
    {
        QTest::addColumn<QList<quint32>>("locks");
        QTest::newRow("no lock key on") << QList<quint32>{};
        QTest::newRow("Caps Lock on") << QList<quint32>{XK_Caps_Lock};
        QTest::newRow("Num Lock on") << QList<quint32>{XK_Num_Lock};
        QTest::newRow("Caps Lock and Num Lock on") << QList<quint32>{XK_Caps_Lock, XK_Num_Lock};
    }

    void aKeyChordIsDeliveredWhateverLockKeysAreOn()
    {
        QFETCH(QList<quint32>, locks);
        X11GlobalHotKeyBackend backend(m_connection.get());
        auto registration = backend.registerChord(commandShiftSpace);
        QSignalSpy presses(registration.get(), &HotKeyRegistration::pressed);
        QVERIFY(registration->isActive());

        for (quint32 lock : locks)
            m_keyboard.tap({lock});
        const auto unlock = qScopeGuard([&] {
            for (quint32 lock : locks)
                m_keyboard.tap({lock});
        });
        m_keyboard.tap({XK_Control_L, XK_Shift_L, XK_space});
        QVERIFY(waitUntil([&] { return presses.size() == 1; }));

        // Not the chord: Ctrl+Space alone.
        m_keyboard.tap({XK_Control_L, XK_space});
        waitForEarlierKeys(backend, m_keyboard);
        QCOMPARE(presses.size(), 1);
    }

    void holdingTheShortcutDoesNotPressAgain()
    {
        X11GlobalHotKeyBackend backend(m_connection.get());
        auto registration = backend.registerChord(commandShiftSpace);
        QSignalSpy presses(registration.get(), &HotKeyRegistration::pressed);
        QSignalSpy keyEvents(m_connection.get(), &X11Connection::keyPressed);

        m_keyboard.press(XK_Control_L);
        m_keyboard.press(XK_Shift_L);
        m_keyboard.press(XK_space);
        // The server's auto-repeat starts after 660 ms, then sends 25 presses a second.
        QVERIFY2(waitUntil([&] { return keyEvents.size() > 2; }), "the server sent no repeats; nothing was tested");
        m_keyboard.release(XK_space);
        m_keyboard.release(XK_Shift_L);
        m_keyboard.release(XK_Control_L);

        // A new press is one; it arrives after every repeat of the hold before it.
        m_keyboard.tap({XK_Control_L, XK_Shift_L, XK_space});
        QVERIFY(waitUntil([&] { return presses.size() >= 2; }));
        QCOMPARE(presses.size(), 2);
    }

    void releasingOneOfTwoClaimsKeepsTheGrabUntilTheLast()
    {
        X11GlobalHotKeyBackend backend(m_connection.get());
        auto first = backend.registerChord(commandShiftSpace);
        auto second = backend.registerChord(commandShiftSpace);
        QSignalSpy firstPresses(first.get(), &HotKeyRegistration::pressed);
        QSignalSpy secondPresses(second.get(), &HotKeyRegistration::pressed);

        m_keyboard.tap({XK_Control_L, XK_Shift_L, XK_space});
        QVERIFY(waitUntil([&] { return firstPresses.size() == 1 && secondPresses.size() == 1; }));

        first.reset();
        m_keyboard.tap({XK_Control_L, XK_Shift_L, XK_space});
        QVERIFY(waitUntil([&] { return secondPresses.size() == 2; }));
        QVERIFY(second->isActive());

        // With the last claim gone, every variant of the grab is free for others.
        second.reset();
        // The ungrabs went out on the backend's connection; a round trip there makes sure
        // the server has handled them before another client asks for the same keys.
        QVERIFY(m_connection->sync());
        const quint8 space = m_keyboard.keycode(XK_space);
        const quint16 numLock = m_keyboard.connection().modifierMaskForKeysym(XK_Num_Lock);
        const quint16 base = X11Connection::controlMask | X11Connection::shiftMask;
        for (quint16 lock :
             {quint16(0), X11Connection::lockMask, numLock, quint16(numLock | X11Connection::lockMask)}) {
            QCOMPARE(m_keyboard.connection().grabKey(space, base | lock), X11Connection::GrabResult::grabbed);
            m_keyboard.connection().ungrabKey(space, base | lock);
        }
    }

    void aChordAnotherProgramHoldsIsInactiveAndLogged()
    {
        // The other program holds only the Num Lock variant, so some of our grabs
        // succeed before the refusal; they must be given back too.
        const quint8 space = m_keyboard.keycode(XK_space);
        const quint16 numLock = m_keyboard.connection().modifierMaskForKeysym(XK_Num_Lock);
        QVERIFY(numLock != 0);
        const quint16 chordModifiers = X11Connection::controlMask | X11Connection::shiftMask;
        QCOMPARE(m_keyboard.connection().grabKey(space, chordModifiers | numLock), X11Connection::GrabResult::grabbed);
        const auto giveBack = qScopeGuard([&] { m_keyboard.connection().ungrabKey(space, chordModifiers | numLock); });

        X11GlobalHotKeyBackend backend(m_connection.get());
        QTest::ignoreMessage(QtInfoMsg,
                             QRegularExpression(QStringLiteral(
                                 "^hotkey_grab_refused key=49 modifiers=768 reason=taken_by_another_program$")));
        auto registration = backend.registerChord(commandShiftSpace);
        QSignalSpy presses(registration.get(), &HotKeyRegistration::pressed);

        QVERIFY(!registration->isActive());
        auto bystander = X11Connection::open();
        QCOMPARE(bystander->grabKey(space, chordModifiers), X11Connection::GrabResult::grabbed);
        bystander->ungrabKey(space, chordModifiers);

        m_keyboard.tap({XK_Control_L, XK_Shift_L, XK_space});
        waitForEarlierKeys(backend, m_keyboard);
        QCOMPARE(presses.size(), 0);
    }

    void aModifierOnlyChordPressesOncePerHold()
    {
        // The test holds the clock: a hold lasts exactly as long as the test says, however
        // slowly the keys are heard. The backend's timer still runs in real time, looking
        // again every kHold until the clock has passed the deadline.
        constexpr std::chrono::milliseconds kHold{20};
        // Real time enough, in ms, for the backend's timer to fire a press that should not come.
        constexpr int kWellPastTheHold = static_cast<int>(5 * kHold.count());
        std::chrono::milliseconds now{0};
        X11GlobalHotKeyBackend backend(m_connection.get(), nullptr, kHold, [&now] { return now; });
        auto registration = backend.registerChord(optionAlone);
        QSignalSpy presses(registration.get(), &HotKeyRegistration::pressed);
        QVERIFY(registration->isActive());

        sendHeard(m_keyboard, *m_connection, XK_Alt_L, true);
        now += kHold;
        QVERIFY(waitUntil([&] { return presses.size() == 1; }));
        now += 1h;
        QTest::qWait(kWellPastTheHold);
        QCOMPARE(presses.size(), 1);
        m_keyboard.release(XK_Alt_L);

        sendHeard(m_keyboard, *m_connection, XK_Alt_L, true);
        now += kHold;
        QVERIFY(waitUntil([&] { return presses.size() == 2; }));
        m_keyboard.release(XK_Alt_L);

        // On the way to Alt+Ctrl, and back down to Alt: no press, however long each is held.
        m_keyboard.press(XK_Alt_L);
        sendHeard(m_keyboard, *m_connection, XK_Control_L, true);
        now += 1h;
        QTest::qWait(kWellPastTheHold);
        sendHeard(m_keyboard, *m_connection, XK_Control_L, false);
        now += 1h;
        QTest::qWait(kWellPastTheHold);
        m_keyboard.release(XK_Alt_L);
        waitForEarlierKeys(backend, m_keyboard);
        QCOMPARE(presses.size(), 2);
    }

    void aChordWithoutAKeyOnThisKeyboardIsInactive_data()
    {
        QTest::addColumn<quint32>("keyCode");
        QTest::addColumn<quint32>("modifiers");
        QTest::addColumn<QString>("reason");
        QTest::newRow("an unknown key code")
            << 200u << quint32(HotKeyChord::commandModifier) << QStringLiteral("unknown_key");
        QTest::newRow("a modifier-only chord without modifiers")
            << HotKeyChord::modifierOnlyKeyCode << 0u << QStringLiteral("no_modifiers");
    }

    void aChordWithoutAKeyOnThisKeyboardIsInactive()
    {
        QFETCH(quint32, keyCode);
        QFETCH(quint32, modifiers);
        QFETCH(QString, reason);
        X11GlobalHotKeyBackend backend(m_connection.get());
        QTest::ignoreMessage(QtInfoMsg, QRegularExpression(QStringLiteral("^hotkey_unavailable .* reason=") + reason));
        auto registration = backend.registerChord({keyCode, modifiers});
        QVERIFY(!registration->isActive());
    }

    void withoutAnXServerEveryChordIsInactive()
    {
        X11GlobalHotKeyBackend backend(nullptr);
        QTest::ignoreMessage(QtInfoMsg, QRegularExpression(QStringLiteral("reason=no_x11_display$")));
        auto registration = backend.registerChord(commandShiftSpace);
        QVERIFY(!registration->isActive());
    }

    void aHandlerThatOpensANestedEventLoopStillHearsTheNextPress()
    {
        X11GlobalHotKeyBackend backend(m_connection.get());
        auto registration = backend.registerChord(commandShiftSpace);
        int presses = 0;
        bool heardWhileOpen = false;
        bool handled = false;
        connect(registration.get(), &HotKeyRegistration::pressed, this, [&] {
            if (++presses != 1)
                return;
            // A modal dialog, say: it runs its own loop until the next press.
            QEventLoop dialog;
            connect(registration.get(), &HotKeyRegistration::pressed, &dialog, &QEventLoop::quit);
            QTimer::singleShot(5s, &dialog, &QEventLoop::quit);
            QTimer::singleShot(0, &dialog, [&] { m_keyboard.tap({XK_Control_L, XK_Shift_L, XK_space}); });
            dialog.exec();
            heardWhileOpen = presses == 2;
            handled = true;
        });

        m_keyboard.tap({XK_Control_L, XK_Shift_L, XK_space});

        QVERIFY(waitUntil([&] { return handled; }, 10s));
        QVERIFY(heardWhileOpen);
    }

    void losingTheXServerMakesEveryChordInactive()
    {
        PrivateXServer desktop;
        QVERIFY(desktop.start());
        auto connection = X11Connection::open(desktop.displayName());
        QVERIFY(connection);
        X11GlobalHotKeyBackend backend(connection.get());
        auto keyChord = backend.registerChord(commandShiftSpace);
        auto modifierChord = backend.registerChord(optionAlone);
        QVERIFY(keyChord->isActive());
        QVERIFY(modifierChord->isActive());
        QSignalSpy keyChordChanges(keyChord.get(), &HotKeyRegistration::activeChanged);
        QSignalSpy modifierChordChanges(modifierChord.get(), &HotKeyRegistration::activeChanged);

        QTest::ignoreMessage(QtInfoMsg, "x11_connection_lost");
        QTest::ignoreMessage(QtInfoMsg,
                             QRegularExpression(u"^hotkey_unavailable key=49 .*reason=x11_connection_lost$"_s));
        QTest::ignoreMessage(QtInfoMsg,
                             QRegularExpression(u"^hotkey_unavailable key=4294967295 .*reason=x11_connection_lost$"_s));
        desktop.stop();

        QVERIFY(waitUntil([&] { return keyChordChanges.size() == 1 && modifierChordChanges.size() == 1; }));
        QCOMPARE(keyChordChanges.first().first().toBool(), false);
        QCOMPARE(modifierChordChanges.first().first().toBool(), false);
        QVERIFY(!keyChord->isActive());
        QVERIFY(!modifierChord->isActive());
        // A chord registered afterwards is inactive from the start.
        QTest::ignoreMessage(QtInfoMsg, QRegularExpression(u"reason=no_x11_display$"_s));
        QVERIFY(!backend.registerChord(optionSpace)->isActive());
    }

    void aChordFollowsItsKeyWhenTheKeymapChanges_data()
    {
        QTest::addColumn<bool>("newLayout");
        QTest::addColumn<HotKeyChord>("chord");
        QTest::addColumn<quint32>("keysym");
        // Ctrl+Shift+Space, with Space moved to a key that had no symbol.
        QTest::newRow("single keys are remapped, as xmodmap does") << false << commandShiftSpace << quint32(XK_space);
        // Ctrl+Shift+Z: a German layout swaps the places of Y and Z.
        QTest::newRow("another layout is loaded, as setxkbmap does")
            << true << HotKeyChord{6, HotKeyChord::commandModifier | HotKeyChord::shiftModifier} << quint32(XK_z);
    }

    void aChordFollowsItsKeyWhenTheKeymapChanges()
    {
        QFETCH(bool, newLayout);
        QFETCH(HotKeyChord, chord);
        QFETCH(quint32, keysym);
        X11GlobalHotKeyBackend backend(m_connection.get());
        auto registration = backend.registerChord(chord);
        QVERIFY(registration->isActive());
        QSignalSpy presses(registration.get(), &HotKeyRegistration::pressed);
        QSignalSpy remaps(m_connection.get(), &X11Connection::keyboardMappingChanged);
        const quint8 before = m_keyboard.keycode(keysym);
        QVERIFY(before != 0);

        CoreKeymap keymap;
        QVERIFY(keymap.isReady());
        // The later tests type on the keyboard as it was.
        const auto putBack = qScopeGuard([&] {
            if (newLayout)
                QProcess::execute(u"setxkbmap"_s, {u"-layout"_s, u"us"_s});
            else
                keymap.restore();
            waitUntil([&] {
                return m_keyboard.keycode(keysym) == before &&
                       m_connection->keycodesForKeysym(keysym) == QList<quint8>{before};
            });
            QCoreApplication::processEvents();
        });
        if (newLayout) {
            QCOMPARE(QProcess::execute(u"setxkbmap"_s, {u"-layout"_s, u"de"_s}), 0);
        } else {
            const quint8 spare = keymap.unusedKeycode();
            QVERIFY(spare != 0);
            keymap.set(spare, keysym);
            keymap.set(before, 0);
        }
        // The backend's connection reads the new map in the same pass that posts the
        // news of it; one more pass of the loop hands that news to the backend, which
        // grabs again before this returns.
        QVERIFY(waitUntil([&] {
            const quint8 now = m_keyboard.keycode(keysym);
            return now != 0 && now != before && m_connection->keycodesForKeysym(keysym) == QList<quint8>{now};
        }));
        QCoreApplication::processEvents();
        QVERIFY(!remaps.isEmpty());

        m_keyboard.tap({XK_Control_L, XK_Shift_L, keysym});
        QVERIFY(waitUntil([&] { return presses.size() == 1; }));
        QVERIFY(registration->isActive());
    }

    void aClaimOutlivingItsBackendGoesInactive()
    {
        auto backend = std::make_unique<X11GlobalHotKeyBackend>(m_connection.get());
        auto registration = backend->registerChord(commandShiftSpace);
        QSignalSpy activeChanges(registration.get(), &HotKeyRegistration::activeChanged);

        backend.reset();

        QVERIFY(!registration->isActive());
        QCOMPARE(activeChanges.size(), 1);
        const quint8 space = m_keyboard.keycode(XK_space);
        const quint16 chordModifiers = X11Connection::controlMask | X11Connection::shiftMask;
        QCOMPARE(m_keyboard.connection().grabKey(space, chordModifiers), X11Connection::GrabResult::grabbed);
        m_keyboard.connection().ungrabKey(space, chordModifiers);
    }

private:
    std::unique_ptr<X11Connection> m_connection;
    Keyboard m_keyboard;
};

QTEST_GUILESS_MAIN(TestX11GlobalHotKeyBackend)
#include "tst_x11globalhotkeybackend.moc"
