/*
 * Drives the shortcut recorder rows on a widget page laid out like the settings screen's dictation
 * and instructions rows. The tests feed synthetic key events and clicks, then check what each row
 * shows, what the controller saves, and which register and unregister calls the spy hot-key
 * service records. TwoRows builds both rows over one coordinator, one shared spy and one beep
 * counter. KeyLogPage logs every key its handler receives, so a key missing from that log was
 * swallowed by a recording row. Each test builds its own TwoRows, and the tests check that
 * starting one row stops the other.
 */
#include "Tavi_Ruved/screens/controls/PrimaryButton.h"
#include "Tavi_Ruved/screens/controls/Semantic.h"
#include "Tavi_Ruved/screens/controls/TextLabel.h"
#include "Tavi_Ruved/screens/recorder/KeyCap.h"
#include "Tavi_Ruved/screens/recorder/RecordingPanel.h"
#include "Tavi_Ruved/screens/recorder/ShortcutRecorderCoordinator.h"
#include "Tavi_Ruved/screens/recorder/ShortcutRecorderRow.h"
#include "Tavi_Ruved/screens/services/fake/SpyRecorderHotKeys.h"
#include "Tavi_Ruved/screens/testsupport/ScreenTest.h"
#include "Tavi_Ruved/testsupport/ScreensRig.h"

#include <QKeyEvent>
#include <QPushButton>
#include <QShortcut>
#include <QSignalSpy>
#include <QVBoxLayout>

using namespace tavi;
using namespace tavi::screens;
using namespace tavi::screens::testing;
using namespace Qt::StringLiterals;

namespace {

// The keys that reached the page past the application's filters.
class KeyLogPage : public QWidget {
public:
    // Each key code that reached keyPressEvent, in order; the tests compare it to see which keys a
    // recording row let through.
    QList<int> pressed;

protected:
    void keyPressEvent(QKeyEvent *event) override { pressed.append(event->key()); }
};

// The settings page's two rows over the in-memory controller.
struct TwoRows {
    ScreensRig rig;
    SpyRecorderHotKeys hotKeys;
    int beeps = 0;
    KeyLogPage page;
    // Shared by both rows; it tracks which row, if any, is recording, which is how starting one
    // row ends the other's recording.
    ShortcutRecorderCoordinator coordinator;
    // Both rows belong to the page once they are added to its layout, so they are destroyed with
    // it; the tests only hold raw pointers to them.
    ShortcutRecorderRow *dictation;
    ShortcutRecorderRow *instructions;

    TwoRows()
    {
        auto *column = new QVBoxLayout(&page);
        // Both rows call the same lambda, so beeps counts refusals from either row.
        const auto beep = [this] { ++beeps; };
        dictation = new ShortcutRecorderRow(
            {ShortcutRecorderID::dictation, u"Dictation shortcut"_s, u"waveform"_s, HotKeyChoice::commandShiftSpace()},
            rig.controller, coordinator, hotKeys, beep);
        instructions = new ShortcutRecorderRow({ShortcutRecorderID::instructions, u"Speak Instructions shortcut"_s,
                                                u"wand.and.stars"_s, HotKeyChoice::commandOptionSpace()},
                                               rig.controller, coordinator, hotKeys, beep);
        column->addWidget(dictation);
        column->addWidget(instructions);
        page.resize(700, 300);
        page.show();
        // The page is exposed and then activated so that window-level handling such as a QShortcut
        // can fire, as aRecordedKeyReachesNoWindowShortcut needs.
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        page.activateWindow();
    }

    // The exact entry the spy logs when the shortcuts go back on, built from the controller's
    // current stored values for both actions; after a chord is saved, it carries the new dictation
    // value.
    QString registered() const
    {
        return u"register %1 %2"_s.arg(rig.controller.hotKey().storedValue(),
                                       rig.controller.instructionHotKey().storedValue());
    }
};

// A key event as the desktop delivers it, to the row's page.
void send(QWidget *to, QEvent::Type type, int key, Qt::KeyboardModifiers modifiers, quint32 scanCode = 0)
{
    // The native virtual key and native modifiers are zero; the scan code is the only native field
    // a test can set.
    QKeyEvent event(type, key, modifiers, scanCode, 0, 0);
    // sendEvent delivers synchronously and runs installed event filters before the target's
    // handler, so a recording row sees the key before KeyLogPage does, and the checks can follow
    // straight after.
    QCoreApplication::sendEvent(to, &event);
}

} // namespace

class TestShortcutRecorderRow : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Switched off once for the whole run, before any row's buttons are built.
    void initTestCase() { PrimaryButton::setAnimationsEnabled(false); }

    void changeOpensThePanelAndSwitchesTheShortcutsOff()
    {
        TwoRows rows;
        QCOMPARE(rows.dictation->keyCap()->text(), u"Ctrl+Shift+Space"_s);
        QCOMPARE(rows.dictation->changeButton()->text(), u"Change"_s);
        QVERIFY(rows.dictation->panel()->isHidden());

        // The first click starts recording: the coordinator marks this row active and the spy logs
        // one unregister, so the shortcuts are off while keys are captured.
        QTest::mouseClick(rows.dictation->changeButton(), Qt::LeftButton);
        QVERIFY(rows.dictation->isRecording());
        QCOMPARE(rows.coordinator.activeRecorder(), std::optional(ShortcutRecorderID::dictation));
        QCOMPARE(rows.hotKeys.calls, QStringList{u"unregister"_s});
        QCOMPARE(rows.dictation->keyCap()->text(), u"…"_s);
        QVERIFY(rows.dictation->keyCap()->isHighlighted());
        QCOMPARE(rows.dictation->changeButton()->text(), u"Cancel"_s);
        QVERIFY(rows.dictation->panel()->isVisible());
        saveGrab(grab(rows.page), u"recording"_s);

        // A second click on the same button, now labelled Cancel, ends recording without saving,
        // and the spy then logs a register with the unchanged values.
        QTest::mouseClick(rows.dictation->changeButton(), Qt::LeftButton);
        QVERIFY(!rows.dictation->isRecording());
        QVERIFY(rows.dictation->panel()->isHidden());
        QCOMPARE(rows.hotKeys.calls, (QStringList{u"unregister"_s, rows.registered()}));
    }

    void aLetterAloneIsRefusedAndCapsLockIsNotAModifier()
    {
        TwoRows rows;
        rows.dictation->toggleRecording();
        // Caps Lock passes through to the page and leaves the cap at its placeholder, so it
        // neither starts a chord nor counts as a modifier.
        send(&rows.page, QEvent::KeyPress, Qt::Key_CapsLock, {}, 66);
        QCOMPARE(rows.page.pressed, QList<int>{Qt::Key_CapsLock});
        QCOMPARE(rows.dictation->keyCap()->text(), u"…"_s);
        // A plain letter is swallowed and beeps once. It stays on the cap beside the red letter
        // message, recording goes on, and the saved shortcut is untouched.
        send(&rows.page, QEvent::KeyPress, Qt::Key_A, {}, 38);
        QCOMPARE(rows.page.pressed, QList<int>{Qt::Key_CapsLock});
        QCOMPARE(rows.beeps, 1);
        QCOMPARE(rows.dictation->keyCap()->text(), u"A"_s);
        TextLabel *message = rows.dictation->panel()->messageLabel();
        QCOMPARE(message->text(), ShortcutRecorderMachine::letterMessage());
        QCOMPARE(message->palette().color(QPalette::WindowText), Semantic::systemRed);
        QVERIFY(rows.dictation->isRecording());
        QCOMPARE(rows.rig.controller.hotKey(), HotKeyChoice::commandShiftSpace());
    }

    void aKeyWithoutAStoredCodeIsRefusedWithTheBeep()
    {
        TwoRows rows;
        rows.dictation->toggleRecording();
        // Even with Control held, this key is swallowed and refused with one beep; recording
        // continues and nothing is saved.
        send(&rows.page, QEvent::KeyPress, Qt::Key_Print, Qt::ControlModifier, 115);
        QVERIFY(rows.page.pressed.isEmpty());
        QCOMPARE(rows.beeps, 1);
        QVERIFY(rows.dictation->isRecording());
        QCOMPARE(rows.rig.controller.hotKey(), HotKeyChoice::commandShiftSpace());
    }

    void aHeldChordIsOfferedAndSavedOnRelease()
    {
        TwoRows rows;
        rows.dictation->toggleRecording();
        // Each modifier key's event carries the state from before it.
        send(&rows.page, QEvent::KeyPress, Qt::Key_Control, {});
        QCOMPARE(rows.dictation->keyCap()->text(), u"Ctrl"_s);
        // Modifier presses pass through to the page while the cap and the Use button build up the
        // chord.
        send(&rows.page, QEvent::KeyPress, Qt::Key_Super_L, Qt::ControlModifier);
        QCOMPARE(rows.dictation->keyCap()->text(), u"Ctrl+Super"_s);
        QCOMPARE(rows.page.pressed, (QList<int>{Qt::Key_Control, Qt::Key_Super_L}));
        PrimaryButton *use = rows.dictation->panel()->useButton();
        QVERIFY(use->isVisible());
        QCOMPARE(use->text(), u"Use Ctrl+Super"_s);

        // Letting go of one modifier while another is still held saves nothing.
        send(&rows.page, QEvent::KeyRelease, Qt::Key_Super_L, Qt::ControlModifier | Qt::MetaModifier);
        QVERIFY(rows.dictation->isRecording());
        // Releasing the last held modifier saves the chord as a modifier-only choice and stops
        // recording; the spy's last entry is then a register with the new value.
        send(&rows.page, QEvent::KeyRelease, Qt::Key_Control, Qt::ControlModifier);
        // As the test expects, Control maps to commandModifier and Super to controlModifier,
        // consistent with commandShiftSpace showing as Ctrl+Shift+Space.
        const HotKeyChoice chord{HotKeyChoice::modifierOnlyKeyCode,
                                 HotKeyChoice::commandModifier | HotKeyChoice::controlModifier};
        QCOMPARE(rows.rig.controller.hotKey(), chord);
        QVERIFY(!rows.dictation->isRecording());
        QCOMPARE(rows.hotKeys.calls.last(), rows.registered());
        QCOMPARE(rows.dictation->keyCap()->text(), u"Ctrl+Super"_s);
    }

    void theUseButtonSavesTheHeldChord()
    {
        TwoRows rows;
        rows.instructions->toggleRecording();
        send(&rows.page, QEvent::KeyPress, Qt::Key_Alt, {});
        send(&rows.page, QEvent::KeyPress, Qt::Key_Shift, Qt::AltModifier);
        // Clicking Use saves the chord that is still held, without waiting for the keys to be
        // released.
        QTest::mouseClick(rows.instructions->panel()->useButton(), Qt::LeftButton);
        QCOMPARE(rows.rig.controller.instructionHotKey(),
                 (HotKeyChoice{HotKeyChoice::modifierOnlyKeyCode,
                               HotKeyChoice::optionModifier | HotKeyChoice::shiftModifier}));
        QVERIFY(!rows.instructions->isRecording());
    }

    void theOtherActionsShortcutIsRefusedAndRecordingGoesOn()
    {
        TwoRows rows;
        rows.dictation->toggleRecording();
        // The other action's stored combination is refused with the conflict message and one beep,
        // and recording stays on.
        send(&rows.page, QEvent::KeyPress, Qt::Key_Space, Qt::ControlModifier | Qt::AltModifier, 65);
        QCOMPARE(rows.beeps, 1);
        QCOMPARE(rows.dictation->panel()->messageLabel()->text(), ShortcutRecorderMachine::conflictMessage());
        QCOMPARE(rows.rig.controller.hotKey(), HotKeyChoice::commandShiftSpace());
        QVERIFY(rows.dictation->isRecording());
    }

    void aRecordedKeyReachesNoWindowShortcut()
    {
        TwoRows rows;
        auto *shortcut = new QShortcut(QKeySequence(u"Ctrl+K"_s), &rows.page);
        QSignalSpy fired(shortcut, &QShortcut::activated);
        rows.dictation->toggleRecording();
        // keyClick sends a press and a release. The recording row takes the key before the
        // window's Ctrl+K shortcut can fire, then saves it and stops.
        QTest::keyClick(&rows.page, Qt::Key_K, Qt::ControlModifier);
        QCOMPARE(fired.size(), 0);
        QCOMPARE(rows.rig.controller.hotKey(), (HotKeyChoice{40, HotKeyChoice::commandModifier}));
        QVERIFY(!rows.dictation->isRecording());
        // Stopped: keys reach the window again.
        QTest::keyClick(&rows.page, Qt::Key_K, Qt::ControlModifier);
        QCOMPARE(fired.size(), 1);
    }

    void theSecondRowTakesOverWithoutSwitchingTheShortcutsOn()
    {
        TwoRows rows;
        rows.dictation->toggleRecording();
        send(&rows.page, QEvent::KeyPress, Qt::Key_Control, {});
        // Starting the instructions row while dictation holds a partial chord stops dictation
        // without saving or re-registering: its cap returns to the saved value, and the spy logs a
        // second unregister rather than a register.
        rows.instructions->toggleRecording();
        QVERIFY(!rows.dictation->isRecording());
        QVERIFY(rows.dictation->panel()->isHidden());
        QCOMPARE(rows.dictation->keyCap()->text(), u"Ctrl+Shift+Space"_s);
        QVERIFY(rows.instructions->isRecording());
        QCOMPARE(rows.hotKeys.calls, (QStringList{u"unregister"_s, u"unregister"_s}));

        // Only the second row hears keys now.
        send(&rows.page, QEvent::KeyPress, Qt::Key_F6, {}, 72);
        // The unmodified F6 reaches only the instructions row, and saving it re-registers exactly
        // once.
        QCOMPARE(rows.rig.controller.hotKey(), HotKeyChoice::commandShiftSpace());
        QCOMPARE(rows.rig.controller.instructionHotKey(), (HotKeyChoice{97, 0}));
        QCOMPARE(rows.hotKeys.calls.size(), 3);
        QCOMPARE(rows.hotKeys.calls.last(), rows.registered());
    }

    void aRowThrownAwayWhileRecordingSwitchesBothShortcutsOn()
    {
        TwoRows rows;
        rows.instructions->toggleRecording();
        // Deleting the row while it records re-registers both shortcuts and clears the
        // coordinator's active recorder.
        delete rows.instructions;
        QCOMPARE(rows.hotKeys.calls, (QStringList{u"unregister"_s, rows.registered()}));
        QCOMPARE(rows.coordinator.activeRecorder(), std::nullopt);
        // Its filter is gone with it: keys reach the page again.
        send(&rows.page, QEvent::KeyPress, Qt::Key_F6, {}, 72);
        QCOMPARE(rows.page.pressed, QList<int>{Qt::Key_F6});
    }

    void resetIsOnlyOfferedWhenItCanApply()
    {
        TwoRows rows;
        // Reset is enabled only when this row's value differs from its default, no row is
        // recording, and the default isn't the other action's shortcut.
        QAbstractButton *reset = rows.dictation->resetButton();
        QCOMPARE(reset->toolTip(), u"Reset to Ctrl+Shift+Space"_s);
        QVERIFY2(!reset->isEnabled(), "already the default");

        // Any value other than the default enables reset.
        rows.rig.controller.setHotKey({96, 0});
        QVERIFY(reset->isEnabled());
        QCOMPARE(rows.dictation->keyCap()->text(), u"F5"_s);

        rows.dictation->toggleRecording();
        QVERIFY2(!reset->isEnabled(), "this row records");
        rows.dictation->stopRecording();
        rows.instructions->toggleRecording();
        QVERIFY2(!reset->isEnabled(), "the other row records");
        rows.instructions->stopRecording();
        QVERIFY(reset->isEnabled());

        // Giving the instructions action the dictation default disables reset; the next line puts
        // the instructions default back.
        rows.rig.controller.setInstructionHotKey(HotKeyChoice::commandShiftSpace());
        QVERIFY2(!reset->isEnabled(), "the default is the other action's");
        rows.rig.controller.setInstructionHotKey(HotKeyChoice::commandOptionSpace());

        // Clicking reset saves the default, which in turn disables the button again.
        QTest::mouseClick(reset, Qt::LeftButton);
        QCOMPARE(rows.rig.controller.hotKey(), HotKeyChoice::commandShiftSpace());
        QVERIFY(!reset->isEnabled());
    }
};

// The moc include after this line compiles the meta-object code for the Q_OBJECT class declared in
// this .cpp.
TAVI_SCREEN_TEST_MAIN(TestShortcutRecorderRow)
#include "tst_shortcut_recorder_row.moc"
