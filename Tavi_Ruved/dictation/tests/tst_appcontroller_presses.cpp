/*
 * Tests how the controller reacts to the dictation shortcut, the instruction shortcut and the menu
 * toggle according to its phase and target, and how it handles starts still waiting on their
 * route, stops still waiting on their finishing, failed stops, the recording cap, a lost
 * microphone, sounds and a second start. Each test builds a ControllerRig and a TestController
 * whose start, finish and release hooks are recorded by name in calls, so a test asserts which
 * hook a press chose. startGate and finishGate hold a start or a finish in flight so presses
 * arriving meanwhile can be checked.
 */
#include "Tavi_Ruved/testsupport/ControllerRig.h"

#include "Tavi_Ruved/services/AudioRecorderError.h"
#include "platform/desktop/PasteboardSnapshot.h"
#include "testing/Wait.h"

#include <QTest>

using namespace tavi;
using namespace tavi::testing;

namespace {

enum class Press { dictationShortcut, instructionShortcut, menu };

// A shortcut press goes through the fake hot-key backend with the chord of the shortcut the
// controller holds right now, and fails the test unless the backend's press returns 1; the menu
// calls toggleDictation directly.
void press(ControllerRig &rig, Press which)
{
    switch (which) {
    case Press::dictationShortcut:
        QCOMPARE(rig.hotKeys.press(ControllerRig::chord(rig.controller->hotKey())), 1);
        break;
    case Press::instructionShortcut:
        QCOMPARE(rig.hotKeys.press(ControllerRig::chord(rig.controller->instructionHotKey())), 1);
        break;
    case Press::menu: rig.controller->toggleDictation(); break;
    }
}

// Gives a phase kind a short name used only in row names; the final empty return covers a value
// outside the enum.
QByteArray kindName(const DictationPhase &phase)
{
    switch (phase.kind()) {
    case DictationPhase::Kind::idle: return "idle";
    case DictationPhase::Kind::recording: return "recording";
    case DictationPhase::Kind::transcribing: return "transcribing";
    case DictationPhase::Kind::cleaning: return "cleaning";
    case DictationPhase::Kind::inserting: return "inserting";
    case DictationPhase::Kind::success: return "success";
    case DictationPhase::Kind::failed: return "failed";
    }
    return {};
}

// Signed in, shortcuts registered, sounds on: what a normal session looks like.
TestController &readyController(ControllerRig &rig)
{
    // Signed in before make, so the controller is built with a session.
    rig.signInQuietly();
    // Written before make, so the controller reads sounds as on when it is built.
    rig.settings->setBool(u"tavi.mac.interactionSoundsEnabled"_s, true);
    TestController &c = rig.make();
    // start registers both shortcuts, so the presses below find their chords claimed.
    c.start();
    return c;
}

} // namespace

// Lets Press travel through QTest's data columns.
Q_DECLARE_METATYPE(Press)

class TestAppControllerPresses : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Each row is press, phase, target and the one hook expected, or none. While transcribing,
    // cleaning or inserting no press does anything. When settled each press starts what it is for,
    // and the rows give it a different target so the test can see the start set the right one.
    // While recording a press only stops a recording it owns: the dictation shortcut and the menu
    // stop dictations and note recordings, the instruction shortcut only instructions.
    void aPressDependsOnPhaseAndTarget_data()
    {
        QTest::addColumn<Press>("press");
        QTest::addColumn<DictationPhase>("phase");
        QTest::addColumn<DictationTarget>("target");
        QTest::addColumn<QString>("action");
        const auto busy = {DictationPhase::transcribing(), DictationPhase::cleaning(), DictationPhase::inserting()};
        const auto settled = {DictationPhase::idle(), DictationPhase::success(u"Saved note"_s),
                              DictationPhase::failed(u"Didn't catch any audio."_s)};
        for (const DictationPhase &phase : busy) {
            const QByteArray name = kindName(phase);
            QTest::addRow("dictation shortcut while busy (%s) does nothing", name.constData())
                << Press::dictationShortcut << phase << DictationTarget::insertion << QString();
            QTest::addRow("instruction shortcut while busy (%s) does nothing", name.constData())
                << Press::instructionShortcut << phase << DictationTarget::instruction << QString();
            QTest::addRow("menu while busy (%s) does nothing", name.constData())
                << Press::menu << phase << DictationTarget::note << QString();
        }
        for (const DictationPhase &phase : settled) {
            const QByteArray name = kindName(phase);
            QTest::addRow("dictation shortcut when settled (%s) starts a dictation at once", name.constData())
                << Press::dictationShortcut << phase << DictationTarget::instruction << u"runDictationStart"_s;
            QTest::addRow("instruction shortcut when settled (%s) starts an instruction at once", name.constData())
                << Press::instructionShortcut << phase << DictationTarget::insertion << u"runInstructionStart"_s;
            QTest::addRow("menu when settled (%s) starts a dictation", name.constData())
                << Press::menu << phase << DictationTarget::note << u"runDictationStart"_s;
        }
        const DictationPhase recording = DictationPhase::recording();
        QTest::newRow("dictation shortcut stops a dictation")
            << Press::dictationShortcut << recording << DictationTarget::insertion << u"finishAndInsert"_s;
        QTest::newRow("dictation shortcut stops a note recording the notes screen started")
            << Press::dictationShortcut << recording << DictationTarget::note << u"finishNoteRecording"_s;
        QTest::newRow("dictation shortcut leaves an instruction recording alone")
            << Press::dictationShortcut << recording << DictationTarget::instruction << QString();
        QTest::newRow("instruction shortcut stops an instruction")
            << Press::instructionShortcut << recording << DictationTarget::instruction
            << u"finishAndPasteInstruction"_s;
        QTest::newRow("instruction shortcut leaves a dictation alone")
            << Press::instructionShortcut << recording << DictationTarget::insertion << QString();
        QTest::newRow("instruction shortcut leaves a note recording alone")
            << Press::instructionShortcut << recording << DictationTarget::note << QString();
        QTest::newRow("menu stops a dictation")
            << Press::menu << recording << DictationTarget::insertion << u"finishAndInsert"_s;
        QTest::newRow("menu stops a note recording")
            << Press::menu << recording << DictationTarget::note << u"finishNoteRecording"_s;
        QTest::newRow("menu leaves an instruction recording alone")
            << Press::menu << recording << DictationTarget::instruction << QString();
    }
    void aPressDependsOnPhaseAndTarget()
    {
        QFETCH(Press, press);
        QFETCH(DictationPhase, phase);
        QFETCH(DictationTarget, target);
        QFETCH(QString, action);
        ControllerRig rig;
        TestController &c = readyController(rig);
        // The recorder is made to run before the phase is set, so a finish press has a running
        // recording to stop.
        rig.recorderRuns();
        c.setPhase(phase);
        c.setTarget(target);

        ::press(rig, press);

        // An empty action means no hook at all; otherwise exactly that one hook.
        QCOMPARE(c.calls, action.isEmpty() ? QStringList() : QStringList{action});
        // Only the finish hooks stop the recorder, so a start or an ignored press leaves stopCount
        // at 0.
        const bool stops = action.startsWith(u"finish");
        QCOMPARE(rig.recorder.stopCount(), stops ? 1 : 0);
        // A start replaces the row's mismatched target with its own kind: insertion for a
        // dictation, instruction for an instruction.
        if (action == u"runDictationStart")
            QCOMPARE(c.target(), DictationTarget::insertion);
        if (action == u"runInstructionStart")
            QCOMPARE(c.target(), DictationTarget::instruction);
        // An ignored press must also leave the phase exactly as it was set.
        if (action.isEmpty())
            QCOMPARE(c.phase(), phase);
    }

    // Each shortcut has its own sign-in message; the menu is not among the rows.
    void aSignedOutStartFailsAndOpensTheMainWindow_data()
    {
        QTest::addColumn<Press>("press");
        QTest::addColumn<QString>("message");
        QTest::newRow("dictation") << Press::dictationShortcut << u"Sign in before dictating."_s;
        QTest::newRow("instruction") << Press::instructionShortcut << u"Sign in before speaking an instruction."_s;
    }
    void aSignedOutStartFailsAndOpensTheMainWindow()
    {
        QFETCH(Press, press);
        QFETCH(QString, message);
        ControllerRig rig;
        TestController &c = rig.make();
        c.start();
        // Nothing was signed in, and start made its one attempt to restore a session, so the
        // controller stays signed out.
        QCOMPARE(rig.auth.restoreSessionCount(), 1);

        ::press(rig, press);

        // The press fails instead of starting: the overlay shows the message, the main window
        // opens once, and no hook runs.
        QCOMPARE(c.phase(), DictationPhase::failed(message));
        QVERIFY(rig.overlay.visible);
        QCOMPARE(rig.mainWindow.showCount, 1);
        QVERIFY(c.calls.isEmpty());
        // No return to idle: the message stays until the user does something.
        QTest::qWait(int(rig.timing.failedPhaseResetDelay.count()) * 2);
        QCOMPARE(c.phase(), DictationPhase::failed(message));
    }

    // With the option on, the clipboard text becomes the instruction's source with blanks and
    // newlines trimmed at both ends; with it off the source is absent even though the clipboard
    // holds text.
    void anInstructionTakesItsSourceFromTheClipboard_data()
    {
        QTest::addColumn<bool>("useClipboard");
        QTest::addColumn<std::optional<QString>>("clipboardText");
        QTest::addColumn<std::optional<QString>>("sourceText");
        QTest::newRow("the clipboard text is trimmed into the source")
            << true << std::optional<QString>(u"  Make this friendlier: see you tmrw \n"_s)
            << std::optional<QString>(u"Make this friendlier: see you tmrw"_s);
        QTest::newRow("with the option off the clipboard is left alone")
            << false << std::optional<QString>(u"some text"_s) << std::optional<QString>();
    }
    void anInstructionTakesItsSourceFromTheClipboard()
    {
        QFETCH(bool, useClipboard);
        QFETCH(std::optional<QString>, clipboardText);
        QFETCH(std::optional<QString>, sourceText);
        ControllerRig rig;
        // Written before make so the controller reads it when built.
        rig.settings->setBool(u"tavi.mac.instructionsUseClipboard"_s, useClipboard);
        TestController &c = readyController(rig);
        // Dereferenced unchecked, so every row must supply clipboard text.
        rig.pasteboard.copyTextFromElsewhere(*clipboardText);

        press(rig, Press::instructionShortcut);

        QCOMPARE(c.calls, QStringList{u"runInstructionStart"_s});
        QCOMPARE(c.target(), DictationTarget::instruction);
        // The source is taken when the press starts the instruction, before any recording happens.
        QCOMPARE(c.activeInstructionSourceText(), sourceText);
        QCOMPARE(c.instructionsUseClipboard(), useClipboard);
    }

    // Three clipboards without usable text: blanks and newlines only, only a non-text type, and
    // nothing at all.
    void anEmptyClipboardTurnsTheOptionOff_data()
    {
        QTest::addColumn<desktop::PasteboardSnapshot>("clipboard");
        QTest::newRow("only blanks and newlines")
            << desktop::PasteboardSnapshot{{{u"text/plain"_s, QByteArray(" \n\t \n")}}};
        QTest::newRow("an image and no text") << desktop::PasteboardSnapshot{{{u"image/png"_s, QByteArray("PNG")}}};
        QTest::newRow("nothing at all") << desktop::PasteboardSnapshot{};
    }
    void anEmptyClipboardTurnsTheOptionOff()
    {
        QFETCH(desktop::PasteboardSnapshot, clipboard);
        ControllerRig rig;
        rig.settings->setBool(u"tavi.mac.instructionsUseClipboard"_s, true);
        TestController &c = readyController(rig);
        rig.pasteboard.copyFromElsewhere(clipboard);

        press(rig, Press::instructionShortcut);

        // The press fails before calling any start hook or opening a microphone, and the option is
        // turned off.
        QCOMPARE(c.phase(), DictationPhase::failed(u"Clipboard empty"_s));
        QVERIFY(c.calls.isEmpty());
        QCOMPARE(rig.recorder.startedDevices(), QStringList());
        QVERIFY(rig.overlay.visible);
        QCOMPARE(c.instructionsUseClipboard(), false);
        // Unlike the signed-out failure, this one returns to idle by itself after the reset delay,
        // hiding the overlay.
        QVERIFY(waitUntil([&] { return c.phase() == DictationPhase::idle(); }));
        QVERIFY(!rig.overlay.visible);
        // Off for good: the next launch reads it off too.
        QCOMPARE(rig.restart().instructionsUseClipboard(), false);
    }

    // The clipboard option is on with nothing copied, so the instruction press fails and schedules
    // a reset; the dictation press then starts recording, and waiting twice the reset delay shows
    // the old reset neither sent the recording back to idle nor hid the overlay.
    void aNewRecordingIsNotResetByAnOldFailure()
    {
        ControllerRig rig;
        rig.settings->setBool(u"tavi.mac.instructionsUseClipboard"_s, true);
        TestController &c = readyController(rig);
        press(rig, Press::instructionShortcut);
        QCOMPARE(c.phase(), DictationPhase::failed(u"Clipboard empty"_s));
        // A dictation starts before the failure's reset is due.
        press(rig, Press::dictationShortcut);
        QCOMPARE(c.phase(), DictationPhase::recording());
        QTest::qWait(int(rig.timing.failedPhaseResetDelay.count()) * 2);
        QCOMPARE(c.phase(), DictationPhase::recording());
        QVERIFY(rig.overlay.visible);
    }

    void aPressWhileAStartIsPendingCallsItOff()
    {
        ControllerRig rig;
        TestController &c = readyController(rig);

        // The route request is out: the phase is still idle, but a start is under way.
        c.startGate.closed = true;
        // A failure left on screen from before, so the test can see the call-off clear it.
        c.setPhase(DictationPhase::failed(u"Didn't catch any audio."_s));
        rig.overlay.show();
        press(rig, Press::dictationShortcut);
        QCOMPARE(c.calls, QStringList{u"runDictationStart"_s});
        // Nothing happened, so the user presses again: the start is called off, and the
        // failure still shown from before goes with it.
        press(rig, Press::dictationShortcut);
        // A second press while the start waits calls it off: releaseRealtimeSession runs, the
        // microphone still opening is discarded, the phase goes idle and the overlay hides.
        QCOMPARE(c.calls, (QStringList{u"runDictationStart"_s, u"releaseRealtimeSession"_s}));
        // A microphone still opening for it is let go, so the next start opens afresh.
        QCOMPARE(rig.recorder.discardCount(), 1);
        QCOMPARE(c.phase(), DictationPhase::idle());
        QVERIFY(!rig.overlay.visible);
        // The next press starts afresh; a press of either kind calls that one off too.
        press(rig, Press::instructionShortcut);
        QCOMPARE(c.target(), DictationTarget::instruction);
        press(rig, Press::menu);
        QCOMPARE(c.target(), DictationTarget::insertion);
        QCOMPARE(c.activeInstructionSourceText(), std::nullopt);
        press(rig, Press::dictationShortcut);
        QCOMPARE(c.calls, (QStringList{u"runDictationStart"_s, u"releaseRealtimeSession"_s, u"runInstructionStart"_s,
                                       u"releaseRealtimeSession"_s, u"runDictationStart"_s}));
        // Opening the gate lets every held start go on, but only the last, a dictation, reaches
        // recording; the called-off ones start nothing.
        rig.recorderRuns();
        // Only the last start may begin recording once its route is in.
        c.startGate.open();
        QVERIFY(waitUntil([&] { return c.phase() == DictationPhase::recording(); }));
        QCOMPARE(c.target(), DictationTarget::insertion);
    }

    void aStartThatHasNotBegunInTimeIsAFailedStart()
    {
        ControllerRig rig;
        // Shortened to 50 ms so a held start runs past its deadline within the test.
        rig.timing.startDeadline = 50ms;
        TestController &c = readyController(rig);
        c.startGate.closed = true;
        press(rig, Press::instructionShortcut);
        // On the deadline the start fails with the connection message and is undone like a
        // call-off: the session is released, the opening microphone discarded and the target set
        // back to insertion.
        QVERIFY(waitUntil([&] { return c.phase().kind() == DictationPhase::Kind::failed; }));
        QCOMPARE(c.phase(), DictationPhase::failed(u"Couldn't start dictation. Check your connection."_s));
        QVERIFY(rig.overlay.visible);
        QCOMPARE(c.target(), DictationTarget::insertion);
        QCOMPARE(c.calls, (QStringList{u"runInstructionStart"_s, u"releaseRealtimeSession"_s}));
        QCOMPARE(rig.recorder.discardCount(), 1);
        // The route that comes in after all starts nothing.
        rig.recorderRuns();
        c.startGate.open();
        // startsEnded counts held starts that have run to their end; reaching 1 means the late
        // route came in, and the unchanged phase shows it started nothing.
        QVERIFY(waitUntil([&] { return c.startsEnded == 1; }));
        QCOMPARE(c.phase(), DictationPhase::failed(u"Couldn't start dictation. Check your connection."_s));
        // The front door is free again.
        press(rig, Press::dictationShortcut);
        QCOMPARE(c.calls.last(), u"runDictationStart"_s);
    }

    void aPressWhileAStopIsPendingDoesNothing()
    {
        ControllerRig rig;
        TestController &c = readyController(rig);
        rig.recorderRuns();
        press(rig, Press::dictationShortcut);
        QVERIFY(waitUntil([&] { return c.phase() == DictationPhase::recording(); }));

        // The recorder has stopped and the finishing has not taken over yet.
        c.finishGate.closed = true;
        press(rig, Press::dictationShortcut);
        QCOMPARE(c.phase(), DictationPhase::recording());
        press(rig, Press::dictationShortcut);
        press(rig, Press::menu);
        // Three more presses in that window neither stop again nor call any hook; only the first
        // stop and finishAndInsert appear.
        QCOMPARE(rig.recorder.stopCount(), 1);
        QCOMPARE(c.calls, (QStringList{u"runDictationStart"_s, u"finishAndInsert"_s}));
        c.finishGate.open();
        // With the gate open the finishing carries on into transcribing.
        QVERIFY(waitUntil([&] { return c.phase() == DictationPhase::transcribing(); }));

        // Once the dictation has settled the next press starts again.
        c.setPhase(DictationPhase::idle());
        press(rig, Press::dictationShortcut);
        QCOMPARE(c.calls.last(), u"runDictationStart"_s);
    }

    void aStopHandsTheRecordingToItsFinishing()
    {
        ControllerRig rig;
        rig.settings->setBool(u"tavi.mac.instructionsUseClipboard"_s, true);
        rig.settings->setBool(u"tavi.mac.muteWhenDictating"_s, true);
        TestController &c = readyController(rig);
        rig.pasteboard.copyTextFromElsewhere(u"Dear team,"_s);
        press(rig, Press::instructionShortcut);
        rig.recorderRuns();
        // A PCM handler is installed so the test can see the stop clear it.
        rig.recorder.setOnPCM([](const QByteArray &) {});
        // What the fake's stop returns: these bytes and 2.25 seconds must reach the finish record
        // unchanged.
        rig.recorder.setRecording({QByteArrayLiteral("RIFF-instruction"), 2.25});
        // A meter sample sets the level and six bands; the stop must zero them again.
        rig.recorder.deliverMeter(AudioMeterSample{0.7f, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}});
        QCOMPARE(c.level(), 0.7f);
        QCOMPARE(c.frequencyBands(), (QList<float>{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}));

        press(rig, Press::instructionShortcut);

        QCOMPARE(c.finishes.size(), 1);
        QCOMPARE(c.finishes[0].hook, u"finishAndPasteInstruction"_s);
        QCOMPARE(c.finishes[0].wav, QByteArrayLiteral("RIFF-instruction"));
        QCOMPARE(c.finishes[0].audioSeconds, 2.25);
        QCOMPARE(c.finishes[0].sourceText, std::optional<QString>(u"Dear team,"_s));
        // The source text belongs to that one recording.
        QCOMPARE(c.activeInstructionSourceText(), std::nullopt);
        QVERIFY(!rig.recorder.hasPCMHandler());
        QCOMPARE(c.level(), 0.0f);
        QCOMPARE(c.frequencyBands(), QList<float>(6, 0.0f));
        // The stop restores other audio because muting was on, plays Tink, and keeps the realtime
        // session for the finishing, so releaseRealtimeSession is not called.
        QCOMPARE(rig.muter.calls(), QStringList{u"restore"_s});
        QCOMPARE(rig.sounds.played(), QStringList{u"Tink"_s});
        QVERIFY(!c.calls.contains(u"releaseRealtimeSession"_s));
    }

    void aFailedStopReleasesTheDictation_data()
    {
        QTest::addColumn<Press>("press");
        QTest::addColumn<DictationTarget>("target");
        QTest::newRow("a dictation") << Press::dictationShortcut << DictationTarget::insertion;
        QTest::newRow("a note recording") << Press::menu << DictationTarget::note;
        QTest::newRow("an instruction") << Press::instructionShortcut << DictationTarget::instruction;
    }
    void aFailedStopReleasesTheDictation()
    {
        QFETCH(Press, press);
        QFETCH(DictationTarget, target);
        ControllerRig rig;
        TestController &c = readyController(rig);
        rig.recorderRuns();
        rig.recorder.setOnPCM([](const QByteArray &) {});
        // The fake's stop fails with an empty recording, which the controller shows as "Didn't
        // catch any audio."
        rig.recorder.failStopWith(AudioRecorderError::empty());
        c.setPhase(DictationPhase::recording());
        // Phase and target are set directly, and each row presses the control that owns that
        // recording: dictation shortcut, menu for a note, instruction shortcut.
        c.setTarget(target);

        ::press(rig, press);

        QCOMPARE(c.phase(), DictationPhase::failed(u"Didn't catch any audio."_s));
        // After a failed stop the target returns to insertion and the instruction source is
        // cleared.
        QCOMPARE(c.target(), DictationTarget::insertion);
        QCOMPARE(c.activeInstructionSourceText(), std::nullopt);
        // Nothing will finish this dictation, so its realtime connection goes now.
        QCOMPARE(c.calls, QStringList{u"releaseRealtimeSession"_s});
        QVERIFY(!rig.recorder.hasPCMHandler());
        QCOMPARE(rig.muter.calls(), QStringList{u"restore"_s});
        QCOMPARE(rig.sounds.played(), QStringList{u"Tink"_s});
        QVERIFY(waitUntil([&] { return c.phase() == DictationPhase::idle(); }));
        // The overlay hides once, when the failure resets to idle.
        QCOMPARE(rig.overlay.hideCount, 1);
        // Nothing pending was left behind: the next press starts afresh.
        ::press(rig, Press::dictationShortcut);
        QCOMPARE(c.calls.last(), u"runDictationStart"_s);
    }

    void reachingTheLengthCapEndsTheRecordingLikeAPress()
    {
        ControllerRig rig;
        TestController &c = readyController(rig);
        rig.recorderRuns();
        c.setPhase(DictationPhase::recording());
        c.setTarget(DictationTarget::note);
        // The cap stops a note recording through the same path a press takes, calling
        // finishNoteRecording.
        rig.recorder.reachLimit();
        QCOMPARE(c.calls, QStringList{u"finishNoteRecording"_s});
        // Outside a recording the cap means nothing.
        rig.recorder.reachLimit();
        // Still one stop: the second cap did nothing.
        QCOMPARE(rig.recorder.stopCount(), 1);
    }

    void aLostMicrophoneEndsTheRecordingLikeAPress_data()
    {
        QTest::addColumn<DictationTarget>("target");
        QTest::addColumn<QString>("finish");
        QTest::newRow("a dictation") << DictationTarget::insertion << u"finishAndInsert"_s;
        QTest::newRow("an instruction") << DictationTarget::instruction << u"finishAndPasteInstruction"_s;
        QTest::newRow("a note") << DictationTarget::note << u"finishNoteRecording"_s;
    }
    void aLostMicrophoneEndsTheRecordingLikeAPress()
    {
        QFETCH(DictationTarget, target);
        QFETCH(QString, finish);
        ControllerRig rig;
        TestController &c = readyController(rig);
        rig.recorderRuns();
        // Muted first, so the test can see the stop restore other audio.
        rig.muter.mute();
        c.setPhase(DictationPhase::recording());
        c.setTarget(target);
        rig.recorder.loseMicrophone();
        // A lost microphone finishes each target with its own hook and stops the recorder once.
        QCOMPARE(c.calls, QStringList{finish});
        QCOMPARE(rig.recorder.stopCount(), 1);
        QVERIFY(!rig.muter.isMuted());
    }

    void soundsPlayOnlyWhenEnabled()
    {
        ControllerRig rig;
        // Made without readyController, so sounds are off.
        TestController &c = rig.make();
        c.playInteractionSound(u"Pop"_s);
        // endRecordingFeedback restores the mute in any case but plays its sound only when sounds
        // are on.
        c.endRecordingFeedback();
        QCOMPARE(rig.sounds.played(), QStringList());
        // Restoring does not depend on sounds: a mute is always undone.
        QCOMPARE(rig.muter.calls(), QStringList{u"restore"_s});
        c.setInteractionSoundsEnabled(true);
        c.playInteractionSound(u"Pop"_s);
        c.endRecordingFeedback();
        // Once on, both play in order: Pop as asked, then Tink from the end of the recording.
        QCOMPARE(rig.sounds.played(), (QStringList{u"Pop"_s, u"Tink"_s}));
    }

    void startingAgainReplacesThePressConnections()
    {
        ControllerRig rig;
        TestController &c = readyController(rig);
        // A second start after readyController's: claims stay at two, so the first registrations
        // were replaced, and one press gives one hook call, not two.
        c.start();
        QCOMPARE(rig.hotKeys.totalClaimCount(), 2);
        press(rig, Press::dictationShortcut);
        QCOMPARE(c.calls, QStringList{u"runDictationStart"_s});
    }
};

QTEST_GUILESS_MAIN(TestAppControllerPresses)
#include "tst_appcontroller_presses.moc"
