/*
 * Turns modifier changes and key presses into a key cap text, a refusal message and a decision:
 * beep, store a shortcut, or keep listening. A modifier-only chord stays pending while two or more
 * modifiers are held and is decided when all are released. A non-modifier key drops any pending
 * chord and is decided at once. commit is where both paths refuse the other action's shortcut.
 */
#include "Tavi_Ruved/screens/recorder/ShortcutRecorderMachine.h"

#include "Tavi_Ruved/dictation/ShortcutKeys.h"

#include <QCoreApplication>

#include <bit>

namespace tavi::screens {

namespace {

// Every input is masked with these four bits, so other modifier bits neither count nor get stored.
constexpr quint32 knownModifiers = HotKeyChoice::commandModifier | HotKeyChoice::shiftModifier |
                                   HotKeyChoice::optionModifier | HotKeyChoice::controlModifier;

} // namespace

QString ShortcutRecorderMachine::conflictMessage()
{
    return QCoreApplication::translate("ShortcutRecorderRow", "That shortcut is already used by the other action.");
}

QString ShortcutRecorderMachine::letterMessage()
{
    return QCoreApplication::translate("ShortcutRecorderRow",
                                       "Add Command, Option, Control, or Shift when using a letter or number.");
}

QString ShortcutRecorderMachine::hintMessage()
{
    return QCoreApplication::translate(
        "ShortcutRecorderRow", "Release a modifier-only shortcut to save it. Letters and numbers need a modifier.");
}

int ShortcutRecorderMachine::modifierCount(quint32 mask)
{
    // Counts only the four known bits: command plus shift gives 2.
    return std::popcount(mask & knownModifiers);
}

void ShortcutRecorderMachine::clear()
{
    m_message.reset();
    m_display.clear();
    m_pendingChord.reset();
}

ShortcutRecorderMachine::Outcome ShortcutRecorderMachine::modifiersChanged(quint32 mask,
                                                                           const HotKeyChoice &conflicting)
{
    mask &= knownModifiers;
    const int held = modifierCount(mask);
    // Two or more held make a chord candidate; a single modifier is never stored.
    if (held >= 2) {
        // Letting go of one of three keeps the larger chord: the release is on its way.
        if (m_pendingChord && modifierCount(m_pendingChord->carbonModifiers) > held)
            return {};
        const HotKeyChoice chord{HotKeyChoice::modifierOnlyKeyCode, mask};
        m_pendingChord = chord;
        m_display = ShortcutKeys::keyCapText(chord);
        // The conflict is shown while the chord is held, but the beep waits for the release
        // through commit.
        m_message = chord == conflicting ? std::optional(conflictMessage()) : std::nullopt;
        return {};
    }
    // All released with a chord pending decides it: command then command+shift, then both
    // released, commits the chord with mask command|shift.
    if (mask == 0 && m_pendingChord) {
        const HotKeyChoice chord = *m_pendingChord;
        m_pendingChord.reset();
        return commit(chord, conflicting);
    }
    // With nothing pending the cap follows the held modifiers, and becomes empty once all are
    // released, which the row shows as an ellipsis.
    if (!m_pendingChord)
        m_display = ShortcutKeys::heldModifiersText(mask);
    return {};
}

ShortcutRecorderMachine::Outcome ShortcutRecorderMachine::keyPressed(std::optional<quint32> keyCode, quint32 mask,
                                                                     const HotKeyChoice &conflicting)
{
    // A real key ends any modifier-only chord: hold command and shift, press Space, and Space is
    // decided with both modifiers.
    m_pendingChord.reset();
    mask &= knownModifiers;
    if (!keyCode) {
        // The stored form has no code for this key: it could not be saved faithfully.
        m_display = ShortcutKeys::heldModifiersText(mask);
        // The message is left as it was; only the beep refuses the key.
        return {.beep = true};
    }
    const HotKeyChoice choice{*keyCode, mask};
    m_display = ShortcutKeys::keyCapText(choice);
    // A letter or digit needs at least one of the four modifiers; the cap still shows the refused
    // key.
    if (mask == 0 && ShortcutKeys::isLetterOrDigit(*keyCode)) {
        m_message = letterMessage();
        return {.beep = true};
    }
    return commit(choice, conflicting);
}

ShortcutRecorderMachine::Outcome ShortcutRecorderMachine::commit(const HotKeyChoice &choice,
                                                                 const HotKeyChoice &conflicting)
{
    // Equal to the other action means beep and keep recording; otherwise the choice is returned
    // and the message is left untouched.
    if (choice == conflicting) {
        m_message = conflictMessage();
        return {.beep = true};
    }
    return {.accepted = choice};
}

} // namespace tavi::screens
