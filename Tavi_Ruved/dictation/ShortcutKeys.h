#pragma once

#include "Tavi_Ruved/dictation/HotKeyChoice.h"

#include <QString>
#include <Qt>

#include <optional>

class QKeyEvent;

namespace tavi {

// How a key pressed in the app's own windows becomes part of a stored shortcut. The
// key code is taken from what the key means (Qt's key, with the US layout's shifted
// symbols folded back onto their keys), because the hot-key backends grab a stored code
// by its meaning on the user's layout; a key Qt cannot name falls back to its position.
class ShortcutKeys {
public:
    enum class Role {
        modifier, // Ctrl, Shift, Alt, Super: part of a chord
        ignored,  // lock keys, AltGr, dead and compose keys: neither modifier nor key
        key,
    };

    static Role role(int qtKey);
    // The stored modifier bit a modifier key stands for; 0 for any other key.
    static quint32 modifierBit(int qtKey);
    // The stored modifier mask of Qt's modifier state; keypad and group flags are dropped.
    static quint32 carbonModifiers(Qt::KeyboardModifiers modifiers);
    // Nothing for a key the stored form has no code for (Print, Pause, Menu...).
    // `nativeScanCode` is the X key code (evdev + 8); 0 when unknown.
    static std::optional<quint32> macKeyCode(int qtKey, Qt::KeyboardModifiers modifiers, quint32 nativeScanCode);
    static std::optional<quint32> macKeyCode(const QKeyEvent &event);

    // One of the 36 letter and digit keys, which need a modifier to be a shortcut.
    static bool isLetterOrDigit(quint32 keyCode);

    // The key cap: "Ctrl+Shift+Space", "Ctrl+Shift" for a chord, "F5" alone.
    static QString keyCapText(const HotKeyChoice &choice);
    // The modifiers held now, as the key cap shows them while nothing else is pending.
    static QString heldModifiersText(quint32 carbonModifiers);
};

} // namespace tavi
