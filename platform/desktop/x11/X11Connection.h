#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QStringList>

#include <memory>

namespace tavi::desktop {

// Our own connection to the X server, for what Qt does not offer: global key grabs,
// raw key events, synthetic key presses and the focused window's class. Everything
// here speaks in plain numbers (key codes, key symbols, core modifier masks), so no
// X11 header leaks beyond the x11/ sources. Events are read from the event loop and
// reported by queued calls, never from inside the reading; main thread only.
class X11Connection : public QObject {
    Q_OBJECT
public:
    // Core protocol modifier bits, as they appear in key event states and grabs.
    static constexpr quint16 shiftMask = 0x01;
    static constexpr quint16 lockMask = 0x02;
    static constexpr quint16 controlMask = 0x04;
    static constexpr quint16 mod1Mask = 0x08;
    static constexpr quint16 mod4Mask = 0x40;
    static constexpr quint16 allModifiersMask = 0xff;

    enum class GrabResult {
        grabbed,
        taken,  // another client holds the combination
        failed, // any other refusal
    };

    // Null when no X server answers (no DISPLAY, or a display we may not use). An
    // empty name means the DISPLAY of the environment.
    static std::unique_ptr<X11Connection> open(const QByteArray &displayName = {}, QObject *parent = nullptr);
    ~X11Connection() override;

    bool isConnected() const;
    bool hasXTest() const;
    bool hasXInput2() const;
    // The server reports a held key as repeated presses without releases in between.
    bool hasDetectableAutoRepeat() const;

    // Every key code that produces the key symbol in some column of the keyboard map.
    QList<quint8> keycodesForKeysym(quint32 keysym) const;
    // The key symbol of the key's first column (no shift level), 0 when it has none.
    quint32 keysymForKeycode(quint8 keycode) const;
    // The core modifier bit the key symbol is bound to (Num_Lock is usually Mod2), or 0.
    quint16 modifierMaskForKeysym(quint32 keysym) const;
    // Keys down right now, as the server sees them.
    QList<quint8> pressedKeycodes() const;
    // Keys bound to a modifier other than Lock (Shift, Control, Mod1-Mod5).
    QList<quint8> modifierKeycodes() const;

    // Passive grabs on the root window; the key then reports keyPressed/keyReleased.
    GrabResult grabKey(quint8 keycode, quint16 modifiers);
    void ungrabKey(quint8 keycode, quint16 modifiers);

    // Raw key events from every keyboard, without a grab (for modifier-only chords).
    bool selectRawKeyEvents(bool enabled);

    // A synthetic key press or release (XTest). False when it could not be sent.
    bool fakeKey(quint8 keycode, bool press);
    // Waits until the server has processed everything sent so far.
    bool sync();

    struct FocusedWindow {
        quint32 window = 0;      // the window with the input focus; 0 when nothing has it
        quint32 classWindow = 0; // the window its WM_CLASS was found on; 0 when none
        QStringList windowClass; // instance name and class name
    };
    // The window that has the input focus, and the application window it belongs to:
    // the one with a WM_CLASS, found on the focused window, its nearest ancestor that
    // has one, or a child of a window manager's frame.
    FocusedWindow focusedWindow() const;
    // WM_CLASS of the focused window's application. Empty when nothing has focus.
    QStringList focusedWindowClass() const { return focusedWindow().windowClass; }
    // Whether two resources (windows) were made by one X client, that is, on one
    // connection to the server: a program's windows and the hidden window it reads the
    // clipboard with usually share its connection.
    bool sameClient(quint32 resource, quint32 otherResource) const;

Q_SIGNALS:
    // `time` is the server timestamp; a press with the same timestamp as the release
    // before it is the keyboard's auto-repeat.
    void keyPressed(quint8 keycode, quint16 state, quint32 time);
    void keyReleased(quint8 keycode, quint16 state, quint32 time);
    void rawKeyPressed(quint8 keycode);
    void rawKeyReleased(quint8 keycode);
    void keyboardMappingChanged();
    // The server closed the connection (or it broke): grabs and raw key events are gone,
    // and nothing more will be reported.
    void connectionLost();

private:
    struct Private;
    explicit X11Connection(std::unique_ptr<Private> d, QObject *parent);
    void drain();

    std::unique_ptr<Private> d;
};

} // namespace tavi::desktop
