#pragma once

#include "platform/desktop/GlobalHotKeyBackend.h"
#include "platform/desktop/x11/ChordRecognizer.h"

#include <QHash>
#include <QList>
#include <QPointer>

#include <chrono>
#include <memory>

namespace tavi::desktop {

class X11Connection;
class X11HotKeyRegistration;

// Global shortcuts on an X server. A key chord is grabbed on the root window in every
// Caps Lock / Num Lock combination, once per chord however many claims share it; a
// chord another program already holds is refused (logged, inactive), and the user is
// not interrupted. Modifier-only chords are watched through raw key events, which need
// no grab. A held shortcut's auto-repeat is not a new press. A new keyboard layout or
// keymap moves each chord's grab to the keys that now carry it. When the connection to
// the X server is lost, every chord goes inactive and says so.
class X11GlobalHotKeyBackend : public GlobalHotKeyBackend {
    Q_OBJECT
public:
    // `connection` may be null (no X server): every chord is then inactive. It must
    // outlive the backend.
    explicit X11GlobalHotKeyBackend(X11Connection *connection, QObject *parent = nullptr,
                                    std::chrono::milliseconds modifierHoldTime = ChordRecognizer::defaultHoldTime,
                                    ChordRecognizer::Clock clock = {});
    ~X11GlobalHotKeyBackend() override;

    std::unique_ptr<HotKeyRegistration> registerChord(HotKeyChord chord) override;

private:
    friend class X11HotKeyRegistration;
    struct Grab;

    bool isActive(HotKeyChord chord) const;
    void release(X11HotKeyRegistration *claim);
    void activate(Grab &grab);
    void deactivate(Grab &grab);
    void activateKeyChord(Grab &grab);
    void activateModifierChord(Grab &grab);
    void report(Grab &grab);
    void onKeyPressed(quint8 keycode, quint16 state, quint32 time);
    void onKeyReleased(quint8 keycode, quint16 state, quint32 time);
    void onRawKey(quint8 keycode, bool pressed);
    void onConnectionLost();
    void onKeyboardMappingChanged();
    void updateRawKeySelection();
    quint32 heldCarbonModifiers() const;
    quint16 xModifiers(quint32 carbonModifiers) const;

    QPointer<X11Connection> m_connection;
    std::chrono::milliseconds m_modifierHoldTime;
    ChordRecognizer::Clock m_clock;
    QHash<HotKeyChord, Grab *> m_grabs;
    QList<quint8> m_heldModifierKeys;
    bool m_rawKeysSelected = false;
};

} // namespace tavi::desktop
