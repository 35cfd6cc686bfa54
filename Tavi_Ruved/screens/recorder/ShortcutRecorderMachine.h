#pragma once

#include "Tavi_Ruved/dictation/HotKeyChoice.h"

#include <QString>

#include <optional>

namespace tavi::screens {

// What one recorder row knows while it listens for a new shortcut, without widgets: the
// modifier changes and key presses go in, the key cap text, the refusal message and the
// pending modifier-only chord come out, and each input answers whether to beep and which
// shortcut, if any, to store. The row stops recording after storing one.
class ShortcutRecorderMachine {
public:
    struct Outcome {
        bool beep = false;
        std::optional<HotKeyChoice> accepted;
        bool operator==(const Outcome &) const = default;
    };

    static QString conflictMessage();
    static QString letterMessage();
    static QString hintMessage();

    std::optional<QString> validationMessage() const { return m_message; }
    // What the key cap shows while recording; empty shows the ellipsis.
    QString pendingDisplay() const { return m_display; }
    std::optional<HotKeyChoice> pendingChord() const { return m_pendingChord; }

    void clear();

    // The modifiers held now, as a mask of the stored bits.
    Outcome modifiersChanged(quint32 mask, const HotKeyChoice &conflicting);
    // A key that is not a modifier; no code for a key the stored form cannot hold.
    Outcome keyPressed(std::optional<quint32> keyCode, quint32 mask, const HotKeyChoice &conflicting);
    // Stores the choice unless it is the other action's; then recording goes on.
    Outcome commit(const HotKeyChoice &choice, const HotKeyChoice &conflicting);

    static int modifierCount(quint32 mask);

private:
    std::optional<QString> m_message;
    QString m_display;
    std::optional<HotKeyChoice> m_pendingChord;
};

} // namespace tavi::screens
