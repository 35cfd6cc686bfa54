#pragma once

#include "platform/desktop/HotKeyChord.h"

#include <QHashFunctions>
#include <QMetaType>
#include <QString>
#include <QStringList>

#include <optional>

namespace tavi {

// A shortcut as the settings file and the user's cloud document hold it: a macOS virtual
// key code and a Carbon modifier mask. Other clients read the same cloud text, so the
// encoding stays as it is; only the names shown to the user are Linux names.
struct HotKeyChoice {
    // The same encoding the hot-key backends take, so a choice passes to them unchanged.
    static constexpr quint32 modifierOnlyKeyCode = desktop::HotKeyChord::modifierOnlyKeyCode;

    static constexpr quint32 commandModifier = desktop::HotKeyChord::commandModifier;
    static constexpr quint32 shiftModifier = desktop::HotKeyChord::shiftModifier;
    static constexpr quint32 optionModifier = desktop::HotKeyChord::optionModifier;
    static constexpr quint32 controlModifier = desktop::HotKeyChord::controlModifier;

    static constexpr quint32 spaceKeyCode = 49;

    quint32 keyCode = spaceKeyCode;
    quint32 carbonModifiers = commandModifier | shiftModifier;

    static constexpr HotKeyChoice commandShiftSpace() { return {spaceKeyCode, commandModifier | shiftModifier}; }
    static constexpr HotKeyChoice optionSpace() { return {spaceKeyCode, optionModifier}; }
    static constexpr HotKeyChoice controlSpace() { return {spaceKeyCode, controlModifier}; }
    static constexpr HotKeyChoice commandOptionSpace() { return {spaceKeyCode, commandModifier | optionModifier}; }
    static constexpr HotKeyChoice commandControlSpace() { return {spaceKeyCode, commandModifier | controlModifier}; }

    constexpr bool isModifierOnly() const { return keyCode == modifierOnlyKeyCode; }

    // "49:768": key code and mask in decimal. The three preset names are never written.
    QString storedValue() const;
    // Also accepts the preset names older versions wrote. Anything else unreadable gives
    // nothing, and the caller falls back to its default.
    static std::optional<HotKeyChoice> fromStoredValue(QStringView text);

    // Names follow the desktop: Command is Ctrl, Control is Super, Option is Alt (Qt's
    // own mapping), listed in the order Ctrl, Shift, Super, Alt.
    static QString shortcutKeyName(quint32 keyCode);
    // The short names joined by "+" with no blanks, e.g. "Ctrl+Shift"; empty without modifiers.
    QString shortcutModifierSymbols() const;
    QStringList shortcutModifierNames() const;
    QStringList shortcutModifierShortNames() const;
    // "Ctrl + Shift + Space"; a modifier-only chord has no key part.
    QString shortcutDisplayText() const;
    // "Ctrl Shift Space".
    QString shortcutDisplayParts() const;

    friend constexpr bool operator==(const HotKeyChoice &, const HotKeyChoice &) = default;
};

inline size_t qHash(const HotKeyChoice &choice, size_t seed = 0) noexcept
{
    return qHashMulti(seed, choice.keyCode, choice.carbonModifiers);
}

} // namespace tavi

Q_DECLARE_METATYPE(tavi::HotKeyChoice)
