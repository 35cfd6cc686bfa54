#pragma once

#include <QHashFunctions>
#include <QtGlobal>

namespace tavi::desktop {

// A shortcut in the encoding the settings store and the other clients share: a macOS
// virtual key code and a Carbon modifier mask. Each hot-key backend translates it to
// its own key symbols (Command = Ctrl, Control = Super, Option = Alt, Shift = Shift),
// so nothing above the backend ever sees a desktop key code.
struct HotKeyChord {
    // No key at all: the chord is its modifiers alone, held by themselves.
    static constexpr quint32 modifierOnlyKeyCode = 0xFFFFFFFFu;

    static constexpr quint32 commandModifier = 0x100;
    static constexpr quint32 shiftModifier = 0x200;
    static constexpr quint32 optionModifier = 0x800;
    static constexpr quint32 controlModifier = 0x1000;

    quint32 keyCode = 0;
    quint32 carbonModifiers = 0;

    constexpr bool isModifierOnly() const { return keyCode == modifierOnlyKeyCode; }

    friend constexpr bool operator==(const HotKeyChord &, const HotKeyChord &) = default;
};

inline size_t qHash(const HotKeyChord &chord, size_t seed = 0) noexcept
{
    return qHashMulti(seed, chord.keyCode, chord.carbonModifiers);
}

} // namespace tavi::desktop
