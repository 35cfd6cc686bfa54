/*
 * Drives ShortcutRecorderMachine without widgets through tables of inputs and checks what the row
 * would see: the key cap text after each step, the number of beeps, the stored shortcut and the
 * final message. Further tests hold and release a conflicting chord, map Qt keys to stored codes,
 * and sort keys into modifiers, keys and ignored ones. In the table-driven test the other action's
 * shortcut is commandOptionSpace for every row.
 */
#include "Tavi_Ruved/dictation/ShortcutKeys.h"
#include "Tavi_Ruved/screens/recorder/ShortcutRecorderMachine.h"

#include <QTest>

using namespace tavi;
using namespace tavi::screens;
using namespace Qt::StringLiterals;

namespace {

// Named after the key caps the tables expect: the command bit shows as Ctrl and the option bit as
// Alt.
constexpr quint32 ctrl = HotKeyChoice::commandModifier;
constexpr quint32 shift = HotKeyChoice::shiftModifier;
constexpr quint32 alt = HotKeyChoice::optionModifier;
// The key code of a modifier-only choice, paired with a mask to build the expected chords.
constexpr quint32 chord = HotKeyChoice::modifierOnlyKeyCode;

// One input to the machine: the modifiers now held, or a key press with its modifiers.
struct Step {
    // unstorableKey sends no code at all, standing for a key the stored form cannot hold.
    enum Kind { modifiers, key, unstorableKey } kind;
    quint32 mask = 0;
    int qtKey = 0;
};

// A modifiers step leaves qtKey at 0, which is unused for that kind.
Step held(quint32 mask)
{
    return {Step::modifiers, mask};
}
Step press(int qtKey, quint32 mask = 0)
{
    return {Step::key, mask, qtKey};
}
// No Qt key is needed, since this step passes nullopt as the code.
Step pressUnstorable(quint32 mask = 0)
{
    return {Step::unstorableKey, mask};
}

// Every recording row checks against this choice, so a step equal to it is refused.
const HotKeyChoice otherAction = HotKeyChoice::commandOptionSpace();

} // namespace

// Registers the step list so it can be a data column.
Q_DECLARE_METATYPE(QList<Step>)

class TestShortcutRecorderMachine : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void recording_data()
    {
        QTest::addColumn<QList<Step>>("steps");
        QTest::addColumn<QStringList>("displays");
        QTest::addColumn<int>("beeps");
        QTest::addColumn<std::optional<HotKeyChoice>>("stored");
        QTest::addColumn<std::optional<QString>>("message");

        // Named values keep the rows readable: nothing stored, a stored code and mask, or no
        // message.
        const std::optional<HotKeyChoice> nothing;
        const auto stored = [](quint32 key, quint32 mask) { return std::optional(HotKeyChoice{key, mask}); };
        const std::optional<QString> noMessage;

        // A bare letter: the cap still shows it, one beep, nothing stored, and the letter message
        // remains.
        QTest::newRow("a letter alone is refused with a beep and the key cap shows it")
            << QList{press(Qt::Key_A)} << QStringList{u"A"_s} << 1 << nothing
            << std::optional(ShortcutRecorderMachine::letterMessage());
        QTest::newRow("a digit alone is refused") << QList{press(Qt::Key_7)} << QStringList{u"7"_s} << 1 << nothing
                                                  << std::optional(ShortcutRecorderMachine::letterMessage());
        // These two rows differ only in the mask, showing that any one of the modifiers is enough.
        QTest::newRow("shift with a letter is stored")
            << QList{press(Qt::Key_A, shift)} << QStringList{u"Shift+A"_s} << 0 << stored(0, shift) << noMessage;
        QTest::newRow("ctrl with a letter is stored")
            << QList{press(Qt::Key_A, ctrl)} << QStringList{u"Ctrl+A"_s} << 0 << stored(0, ctrl) << noMessage;
        // Escape, Space and F5 need no modifier, since only letters and digits are refused bare.
        QTest::newRow("escape alone is a shortcut, not a cancel key")
            << QList{press(Qt::Key_Escape)} << QStringList{u"Esc"_s} << 0 << stored(53, 0) << noMessage;
        QTest::newRow("space alone is stored")
            << QList{press(Qt::Key_Space)} << QStringList{u"Space"_s} << 0 << stored(49, 0) << noMessage;
        QTest::newRow("F5 alone is stored")
            << QList{press(Qt::Key_F5)} << QStringList{u"F5"_s} << 0 << stored(96, 0) << noMessage;
        // The chord is pending from the second step. Releasing ctrl leaves one modifier, which
        // neither stores anything nor changes the cap, and releasing shift then stores the chord.
        QTest::newRow("ctrl then ctrl shift then releasing both stores the chord")
            << QList{held(ctrl), held(ctrl | shift), held(shift), held(0)}
            << QStringList{u"Ctrl"_s, u"Ctrl+Shift"_s, u"Ctrl+Shift"_s, u"Ctrl+Shift"_s} << 0
            << stored(chord, ctrl | shift) << noMessage;
        // Releasing alt leaves two held, fewer than the pending three, so the early return keeps
        // the larger chord; going down to one and then none stores all three.
        QTest::newRow("letting go of one of three modifiers keeps the three-key chord")
            << QList{held(ctrl), held(ctrl | shift), held(ctrl | shift | alt), held(ctrl | shift), held(ctrl), held(0)}
            << QStringList{u"Ctrl"_s,           u"Ctrl+Shift"_s,     u"Ctrl+Shift+Alt"_s,
                           u"Ctrl+Shift+Alt"_s, u"Ctrl+Shift+Alt"_s, u"Ctrl+Shift+Alt"_s}
            << 0 << stored(chord, ctrl | shift | alt) << noMessage;
        // The key press drops the pending chord and is stored with both modifiers.
        QTest::newRow("a key pressed during a chord drops the chord and stores the key")
            << QList{held(ctrl), held(ctrl | shift), press(Qt::Key_Space, ctrl | shift)}
            << QStringList{u"Ctrl"_s, u"Ctrl+Shift"_s, u"Ctrl+Shift+Space"_s} << 0 << stored(49, ctrl | shift)
            << noMessage;
        // One modifier never becomes pending, so releasing it empties the cap and stores nothing.
        QTest::newRow("one modifier pressed and released stores nothing")
            << QList{held(ctrl), held(0)} << QStringList{u"Ctrl"_s, QString()} << 0 << nothing << noMessage;
        // Ctrl+Alt+Space equals the other action, so commit beeps and sets the conflict message.
        QTest::newRow("the other action's shortcut is refused with a beep")
            << QList{press(Qt::Key_Space, ctrl | alt)} << QStringList{u"Ctrl+Alt+Space"_s} << 1 << nothing
            << std::optional(ShortcutRecorderMachine::conflictMessage());
        // The cap keeps showing the held modifiers, and no message is set: a beep is the only
        // refusal.
        QTest::newRow("a key the stored form has no code for is refused with a beep")
            << QList{held(ctrl), pressUnstorable(ctrl)} << QStringList{u"Ctrl"_s, u"Ctrl"_s} << 1 << nothing
            << noMessage;
        // The second press is stored, but the machine keeps the first press's message; the row
        // clears it when recording stops.
        QTest::newRow("after a refused letter a modified letter is stored")
            << QList{press(Qt::Key_A), press(Qt::Key_A, ctrl | shift)} << QStringList{u"A"_s, u"Ctrl+Shift+A"_s} << 1
            << stored(0, ctrl | shift) << std::optional(ShortcutRecorderMachine::letterMessage());
    }

    void recording()
    {
        QFETCH(QList<Step>, steps);
        QFETCH(QStringList, displays);
        QFETCH(int, beeps);
        QFETCH(std::optional<HotKeyChoice>, stored);
        QFETCH(std::optional<QString>, message);

        // A fresh machine for each row, as the recorder row clears it on start.
        ShortcutRecorderMachine machine;
        int beeped = 0;
        std::optional<HotKeyChoice> accepted;
        QStringList shown;
        for (const Step &step : steps) {
            // A stored shortcut ends recording in the row, so no table row may go on after one.
            QVERIFY2(!accepted, "the row stops recording once a shortcut is stored");
            ShortcutRecorderMachine::Outcome outcome;
            switch (step.kind) {
            case Step::modifiers: outcome = machine.modifiersChanged(step.mask, otherAction); break;
            case Step::key:
                // The Qt modifiers passed here are empty and the scan code is 0; the step's own
                // mask goes separately to keyPressed.
                outcome = machine.keyPressed(ShortcutKeys::macKeyCode(step.qtKey, {}, 0), step.mask, otherAction);
                break;
            case Step::unstorableKey: outcome = machine.keyPressed(std::nullopt, step.mask, otherAction); break;
            }
            beeped += outcome.beep ? 1 : 0;
            // Overwritten on each step; the check at the top of the loop makes sure no stored
            // value is lost.
            accepted = outcome.accepted;
            // The cap text after each step, compared as a whole list at the end.
            shown.append(machine.pendingDisplay());
        }
        QCOMPARE(shown, displays);
        QCOMPARE(beeped, beeps);
        QCOMPARE(accepted, stored);
        QCOMPARE(machine.validationMessage(), message);
    }

    void aHeldChordOfTheOtherActionWarnsAtOnceAndBeepsOnRelease()
    {
        ShortcutRecorderMachine machine;
        const HotKeyChoice otherChord{chord, ctrl | alt};
        // Command alone, then command with option, give an empty outcome: the chord is pending,
        // not decided.
        QCOMPARE(machine.modifiersChanged(ctrl, otherChord), ShortcutRecorderMachine::Outcome{});
        QCOMPARE(machine.modifiersChanged(ctrl | alt, otherChord), ShortcutRecorderMachine::Outcome{});
        // The conflict message appears while the chord is still held, before any release.
        QCOMPARE(machine.validationMessage(), std::optional(ShortcutRecorderMachine::conflictMessage()));
        QCOMPARE(machine.pendingChord(), std::optional(otherChord));

        // The release runs commit: one beep, nothing stored, the chord gone and the message kept.
        const ShortcutRecorderMachine::Outcome released = machine.modifiersChanged(0, otherChord);
        QVERIFY(released.beep);
        QCOMPARE(released.accepted, std::nullopt);
        QCOMPARE(machine.pendingChord(), std::nullopt);
        QCOMPARE(machine.validationMessage(), std::optional(ShortcutRecorderMachine::conflictMessage()));
    }

    void keysBecomeStoredCodes_data()
    {
        QTest::addColumn<int>("qtKey");
        QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
        QTest::addColumn<quint32>("scanCode");
        QTest::addColumn<std::optional<quint32>>("code");

        // A letter maps by the character it produces.
        QTest::newRow("a letter by its meaning")
            << int(Qt::Key_Z) << Qt::KeyboardModifiers() << 0u << std::optional<quint32>(6);
        // A shifted symbol maps to the key that types it on a US layout.
        QTest::newRow("a shifted US symbol is its key")
            << int(Qt::Key_Exclam) << Qt::KeyboardModifiers(Qt::ShiftModifier) << 0u << std::optional<quint32>(18);
        // The keypad modifier gives a digit a code separate from the main row's.
        QTest::newRow("a keypad digit has a code of its own")
            << int(Qt::Key_5) << Qt::KeyboardModifiers(Qt::KeypadModifier) << 0u << std::optional<quint32>(87);
        // The Qt key is a letter of another script, as the row name says; the expected code comes
        // from the scan code instead.
        QTest::newRow("a letter of another script falls back to its position")
            << 0x0444 << Qt::KeyboardModifiers() << 38u << std::optional<quint32>(0);
        // Print has no stored code, so pressing it while recording would reach the machine as
        // nullopt and beep.
        QTest::newRow("Print has no stored code")
            << int(Qt::Key_Print) << Qt::KeyboardModifiers() << 115u << std::optional<quint32>();
        // Lock, level and dead keys yield no code at all.
        QTest::newRow("Caps Lock is never a key")
            << int(Qt::Key_CapsLock) << Qt::KeyboardModifiers() << 66u << std::optional<quint32>();
        QTest::newRow("AltGr is never a key")
            << int(Qt::Key_AltGr) << Qt::KeyboardModifiers() << 108u << std::optional<quint32>();
        QTest::newRow("a dead key is never a key")
            << int(Qt::Key_Dead_Acute) << Qt::KeyboardModifiers() << 48u << std::optional<quint32>();
    }

    void keysBecomeStoredCodes()
    {
        QFETCH(int, qtKey);
        QFETCH(Qt::KeyboardModifiers, modifiers);
        QFETCH(quint32, scanCode);
        QFETCH(std::optional<quint32>, code);
        // Calls the three-argument form directly, the same one the recording test uses with empty
        // modifiers.
        QCOMPARE(ShortcutKeys::macKeyCode(qtKey, modifiers, scanCode), code);
    }

    void lockAndLevelKeysAreNeitherModifiersNorKeys_data()
    {
        QTest::addColumn<int>("qtKey");
        QTest::addColumn<int>("role");
        // These get the ignored role, which the row's filter passes through without touching the
        // machine.
        QTest::newRow("Caps Lock") << int(Qt::Key_CapsLock) << int(ShortcutKeys::Role::ignored);
        QTest::newRow("Num Lock") << int(Qt::Key_NumLock) << int(ShortcutKeys::Role::ignored);
        QTest::newRow("AltGr") << int(Qt::Key_AltGr) << int(ShortcutKeys::Role::ignored);
        QTest::newRow("a dead key") << int(Qt::Key_Dead_Circumflex) << int(ShortcutKeys::Role::ignored);
        QTest::newRow("Compose") << int(Qt::Key_Multi_key) << int(ShortcutKeys::Role::ignored);
        // Super takes the modifier path in the row's filter.
        QTest::newRow("Super is a modifier") << int(Qt::Key_Super_L) << int(ShortcutKeys::Role::modifier);
        // Print takes the key path, although macKeyCode gives it no code.
        QTest::newRow("Print is a key") << int(Qt::Key_Print) << int(ShortcutKeys::Role::key);
    }

    void lockAndLevelKeysAreNeitherModifiersNorKeys()
    {
        QFETCH(int, qtKey);
        QFETCH(int, role);
        // Compared as int because the data column is int.
        QCOMPARE(int(ShortcutKeys::role(qtKey)), role);
    }
};

// No windows are needed: only the machine and the key mapping run.
QTEST_GUILESS_MAIN(TestShortcutRecorderMachine)
#include "tst_shortcut_recorder_machine.moc"
