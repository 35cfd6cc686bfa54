/*
 * Tests the controller's settings: defaults on first launch, write-through to the settings file,
 * fallbacks for stored values it cannot read, change signals, keeping the two shortcuts apart,
 * syncing them with the cloud, the per-session clean-up warm-up, muting and the login item.
 * ControllerRig owns the settings store, fake auth, fake cloud shortcut store, hot-key backend and
 * login item; make builds a controller over them and restart builds a new one that reads what was
 * stored. Pushes to the cloud wait shortcutPushDelay, so tests expecting one poll for it, and
 * tests expecting none wait several delays first.
 */
#include "Tavi_Ruved/testsupport/ControllerRig.h"

#include "testing/Wait.h"

#include <QFile>
#include <QMetaProperty>
#include <QSignalSpy>
#include <QTest>

using namespace tavi;
using namespace tavi::testing;

using Save = FakeFirestoreShortcutSettings::Save;
using OptionalText = std::optional<QString>;

namespace {
// The rest of the file compares against storedValue() of these choices; for example
// setHotKey(altSpace) writes 49:2048.
const HotKeyChoice ctrlShiftSpace = HotKeyChoice::commandShiftSpace();
const HotKeyChoice ctrlAltSpace = HotKeyChoice::commandOptionSpace();
const HotKeyChoice ctrlSuperSpace = HotKeyChoice::commandControlSpace();
const HotKeyChoice altSpace = HotKeyChoice::optionSpace();
const HotKeyChoice superSpace = HotKeyChoice::controlSpace();
// A custom choice, key code 122 with the command modifier, which the tests expect stored as
// 122:256.
const HotKeyChoice ctrlF1{122, HotKeyChoice::commandModifier};

} // namespace

namespace tavi {
// Readable failures for saves and tokens.
char *toString(const FakeFirestoreShortcutSettings::Save &save)
{
    // QTest finds this overload by argument lookup, so a failed compare of Save values prints all
    // four fields; QTest frees the returned string.
    return QTest::toString(
        u"{%1, %2, %3, %4}"_s.arg(save.uid, save.globalShortcut, save.instructionShortcut, save.idToken));
}
} // namespace tavi

namespace {
// Long enough for a push that should not happen to have been sent. Only for asserting
// that nothing came: whatever is expected is waited for.
void settleLongerThanAPush(const ControllerRig &rig)
{
    // Four push delays, so any push that had been scheduled has had time to be sent.
    QTest::qWait(int(rig.shortcutPushDelay.count()) * 4);
}
} // namespace

class TestAppControllerSettings : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void firstLaunchUsesTheDefaultsAndWritesNothing()
    {
        ControllerRig rig;
        // The desktop already reports the login item on, and launchAtLogin follows the desktop,
        // not a stored default.
        rig.loginItem.setCurrentlyEnabled(true);
        TestController &c = rig.make();
        QCOMPARE(c.tone(), WritingTone::normal);
        QCOMPARE(c.hotKey(), ctrlShiftSpace);
        QCOMPARE(c.instructionHotKey(), ctrlAltSpace);
        QCOMPARE(c.instructionsUseClipboard(), false);
        QCOMPARE(c.preferredMicrophoneID(), QString());
        QCOMPARE(c.interactionSoundsEnabled(), false);
        QCOMPARE(c.muteWhenDictating(), false);
        QCOMPARE(c.launchAtLogin(), true);
        QCOMPARE(c.phase(), DictationPhase::idle());
        QCOMPARE(c.frequencyBands(), QList<float>(6, 0.0f));
        QCOMPARE(c.lastCreatedNoteID(), std::nullopt);
        // Defaults are not written: the shortcut keys stay absent until the user changes them.
        QVERIFY(!rig.settings->contains(u"tavi.mac.hotKey"_s));
        QVERIFY(!rig.settings->contains(u"tavi.mac.instructionHotKey"_s));
    }

    void everySettingSurvivesARestart()
    {
        ControllerRig rig;
        {
            TestController &c = rig.make();
            c.setTone(WritingTone::formal);
            // A modifier-only shortcut: 4096 | 512 combine to 4608, the modifier value the file
            // line below must show.
            c.setHotKey(HotKeyChoice{HotKeyChoice::modifierOnlyKeyCode, 4096 | 512});
            c.setInstructionHotKey(ctrlF1);
            c.setInstructionsUseClipboard(true);
            c.setPreferredMicrophoneID(u"alsa_input.usb-mic"_s);
            c.setInteractionSoundsEnabled(true);
            c.setMuteWhenDictating(true);
        }
        // Written through at once, not when the settings object happens to flush.
        QFile file(rig.settingsPath);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The raw file is read rather than the store, so only a value already written to disk
        // passes.
        QVERIFY(file.readAll().contains("tavi.mac.hotKey=4294967295:4608"));

        TestController &c = rig.restart();
        QCOMPARE(c.tone(), WritingTone::formal);
        QCOMPARE(c.hotKey(), (HotKeyChoice{HotKeyChoice::modifierOnlyKeyCode, 4608}));
        QCOMPARE(c.instructionHotKey(), ctrlF1);
        QCOMPARE(c.instructionsUseClipboard(), true);
        QCOMPARE(c.preferredMicrophoneID(), u"alsa_input.usb-mic"_s);
        QCOMPARE(c.interactionSoundsEnabled(), true);
        QCOMPARE(c.muteWhenDictating(), true);
        // The tone is stored as its lower-case name and the instruction shortcut as two numbers
        // joined by a colon.
        QCOMPARE(rig.settings->stringValue(u"tavi.mac.tone"_s), u"formal"_s);
        QCOMPARE(rig.settings->stringValue(u"tavi.mac.instructionHotKey"_s), u"122:256"_s);

        // Turning things off again is stored too, including the empty microphone choice.
        c.setPreferredMicrophoneID(QString());
        c.setInteractionSoundsEnabled(false);
        c.setMuteWhenDictating(false);
        TestController &again = rig.restart();
        QCOMPARE(again.preferredMicrophoneID(), QString());
        // A cleared microphone is stored as an empty string, not removed.
        QCOMPARE(rig.settings->stringValue(u"tavi.mac.preferredMicrophoneID"_s), QString(u""_s));
        QCOMPARE(again.interactionSoundsEnabled(), false);
        QCOMPARE(again.muteWhenDictating(), false);
    }

    // Tone names are case sensitive; a shortcut needs exactly two pieces, both numbers, though an
    // empty piece passes as in 49::4096; an empty shortcut is the default; a switch other than
    // true or false is off.
    void unreadableStoredValuesFallBack_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QByteArray>("property");
        QTest::addColumn<QVariant>("expected");
        QTest::newRow("a tone with a capital letter is the normal tone")
            << u"tavi.mac.tone"_s << u"Formal"_s << QByteArray("tone") << QVariant::fromValue(WritingTone::normal);
        QTest::newRow("a casual tone is read")
            << u"tavi.mac.tone"_s << u"casual"_s << QByteArray("tone") << QVariant::fromValue(WritingTone::casual);
        QTest::newRow("empty pieces in a shortcut are fine")
            << u"tavi.mac.hotKey"_s << u"49::4096"_s << QByteArray("hotKey") << QVariant::fromValue(superSpace);
        QTest::newRow("a shortcut with one piece is the default")
            << u"tavi.mac.hotKey"_s << u"49"_s << QByteArray("hotKey") << QVariant::fromValue(ctrlShiftSpace);
        QTest::newRow("a shortcut with three pieces is the default")
            << u"tavi.mac.hotKey"_s << u"49:768:1"_s << QByteArray("hotKey") << QVariant::fromValue(ctrlShiftSpace);
        QTest::newRow("a shortcut with a letter is the default")
            << u"tavi.mac.hotKey"_s << u"x:768"_s << QByteArray("hotKey") << QVariant::fromValue(ctrlShiftSpace);
        QTest::newRow("an empty instruction shortcut is its default")
            << u"tavi.mac.instructionHotKey"_s << QString(u""_s) << QByteArray("instructionHotKey")
            << QVariant::fromValue(ctrlAltSpace);
        QTest::newRow("a switch that is neither true nor false is off")
            << u"tavi.mac.muteWhenDictating"_s << u"maybe"_s << QByteArray("muteWhenDictating") << QVariant(false);
        QTest::newRow("a stored true turns sounds on") << u"tavi.mac.interactionSoundsEnabled"_s << u"true"_s
                                                       << QByteArray("interactionSoundsEnabled") << QVariant(true);
    }
    void unreadableStoredValuesFallBack()
    {
        QFETCH(QString, key);
        QFETCH(QString, stored);
        QFETCH(QByteArray, property);
        QFETCH(QVariant, expected);
        ControllerRig rig;
        rig.settings->setString(key, stored);
        TestController &c = rig.make();
        // Read through the property system, so one check covers every setting named in the rows.
        QCOMPARE(c.property(property.constData()), expected);
        // Falling back rewrites nothing; the user's file stays as they left it.
        QCOMPARE(rig.settings->stringValue(key), stored);
    }

    void anOldShortcutNameStaysUntilTheShortcutChanges()
    {
        ControllerRig rig;
        // A named form instead of numbers, which the controller reads as altSpace.
        rig.settings->setString(u"tavi.mac.hotKey"_s, u"optionSpace"_s);
        TestController &c = rig.make();
        QCOMPARE(c.hotKey(), altSpace);
        QCOMPARE(rig.settings->stringValue(u"tavi.mac.hotKey"_s), u"optionSpace"_s);
        // Setting the same choice rewrites the key in numbers; reading alone never did.
        c.setHotKey(altSpace);
        QCOMPARE(rig.settings->stringValue(u"tavi.mac.hotKey"_s), u"49:2048"_s);
    }

    void aSettingIsAnnouncedOnlyWhenItChangesButAlwaysStored_data()
    {
        QTest::addColumn<QByteArray>("property");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("value");
        QTest::newRow("the tone") << QByteArray("tone") << u"tavi.mac.tone"_s
                                  << QVariant::fromValue(WritingTone::formal);
        QTest::newRow("the dictation shortcut")
            << QByteArray("hotKey") << u"tavi.mac.hotKey"_s << QVariant::fromValue(ctrlF1);
        QTest::newRow("the instruction shortcut")
            << QByteArray("instructionHotKey") << u"tavi.mac.instructionHotKey"_s << QVariant::fromValue(superSpace);
        QTest::newRow("instructions from the clipboard")
            << QByteArray("instructionsUseClipboard") << u"tavi.mac.instructionsUseClipboard"_s << QVariant(true);
        QTest::newRow("the microphone") << QByteArray("preferredMicrophoneID") << u"tavi.mac.preferredMicrophoneID"_s
                                        << QVariant(u"alsa_input.usb-mic"_s);
        QTest::newRow("interaction sounds")
            << QByteArray("interactionSoundsEnabled") << u"tavi.mac.interactionSoundsEnabled"_s << QVariant(true);
        QTest::newRow("muting while dictating")
            << QByteArray("muteWhenDictating") << u"tavi.mac.muteWhenDictating"_s << QVariant(true);
    }
    void aSettingIsAnnouncedOnlyWhenItChangesButAlwaysStored()
    {
        QFETCH(QByteArray, property);
        QFETCH(QString, key);
        QFETCH(QVariant, value);
        ControllerRig rig;
        TestController &c = rig.make();
        // Finds the property's notify signal from its name, so one spy fits every row.
        const QMetaProperty bound = c.metaObject()->property(c.metaObject()->indexOfProperty(property.constData()));
        QSignalSpy changes(&c, bound.notifySignal());

        QVERIFY(c.setProperty(property.constData(), value));
        QCOMPARE(changes.size(), 1);
        QCOMPARE(changes.constFirst().constFirst(), value);
        QCOMPARE(c.property(property.constData()), value);

        // A file changed behind the controller's back gets the value again from the
        // control that still shows it, though nothing changed for the screens.
        rig.settings->setString(key, u"unreadable"_s);
        // Setting the same value again stores it over the unreadable text but emits nothing, so
        // the count stays 1; the restart shows the file holds the value.
        QVERIFY(c.setProperty(property.constData(), value));
        QCOMPARE(changes.size(), 1);
        QCOMPARE(rig.restart().property(property.constData()), value);
    }

    void aPushStillWaitingWhenTheShortcutSyncGoesIsNeverSent()
    {
        ControllerRig rig;
        rig.signInQuietly();
        // Schedules a push of the changed shortcut to the cloud.
        rig.make().setHotKey(superSpace);
        // As the app comes down: the controller, then the shortcuts it was handed.
        rig.controller.reset();
        // Destroying the shortcut sync before the delay ends must drop the push, so no save
        // appears after the wait.
        rig.shortcutSync.reset();
        settleLongerThanAPush(rig);
        QVERIFY(rig.firestore.saves().isEmpty());
    }

    // When both stored shortcuts are the same chord the instruction one moves to Ctrl+Super+Space,
    // or to Ctrl+Alt+Space if the dictation shortcut already is Ctrl+Super+Space; a named form and
    // its numbers count as the same chord.
    void equalStoredShortcutsAreSeparatedAtLaunch_data()
    {
        QTest::addColumn<QString>("storedDictation");
        QTest::addColumn<QString>("storedInstruction");
        QTest::addColumn<HotKeyChoice>("dictation");
        QTest::addColumn<HotKeyChoice>("instruction");
        QTest::newRow("the instruction shortcut becomes Ctrl+Super+Space")
            << u"49:768"_s << u"49:768"_s << ctrlShiftSpace << ctrlSuperSpace;
        QTest::newRow("an old name and its numbers are the same shortcut")
            << u"commandShiftSpace"_s << u"49:768"_s << ctrlShiftSpace << ctrlSuperSpace;
        QTest::newRow("when the dictation shortcut is Ctrl+Super+Space the instruction gets Ctrl+Alt+Space")
            << u"49:4352"_s << u"49:4352"_s << ctrlSuperSpace << ctrlAltSpace;
    }
    void equalStoredShortcutsAreSeparatedAtLaunch()
    {
        QFETCH(QString, storedDictation);
        QFETCH(QString, storedInstruction);
        QFETCH(HotKeyChoice, dictation);
        QFETCH(HotKeyChoice, instruction);
        ControllerRig rig;
        rig.settings->setString(u"tavi.mac.hotKey"_s, storedDictation);
        rig.settings->setString(u"tavi.mac.instructionHotKey"_s, storedInstruction);
        rig.signInQuietly();
        TestController &c = rig.make();

        QCOMPARE(c.hotKey(), dictation);
        QCOMPARE(c.instructionHotKey(), instruction);
        // The moved instruction shortcut is written back, registered once, and pushed once with
        // the signed-in uid and token.
        QCOMPARE(rig.settings->stringValue(u"tavi.mac.instructionHotKey"_s), instruction.storedValue());
        QVERIFY(rig.instructionShortcut.isRegistered());
        QCOMPARE(rig.hotKeys.claimCount(ControllerRig::chord(instruction)), 1);
        QVERIFY(waitUntil([&] { return rig.firestore.saves().size() == 1; }));
        QCOMPARE(rig.firestore.saves().constFirst(),
                 (Save{u"uid-1"_s, dictation.storedValue(), instruction.storedValue(), u"id-token-1"_s}));
    }

    void aBurstOfShortcutChangesIsOneCloudWrite()
    {
        ControllerRig rig;
        rig.signInQuietly();
        TestController &c = rig.make();
        // Each edit's event-loop turn runs before the next, as between a user's clicks.
        c.setHotKey(superSpace);
        QCoreApplication::processEvents();
        c.setInstructionHotKey(ctrlF1);
        QCoreApplication::processEvents();
        c.setHotKey(altSpace);
        // The three edits become one save with the last values: dictation altSpace, 49:2048, and
        // instruction ctrlF1, 122:256.
        QVERIFY(waitUntil([&] { return !rig.firestore.saves().isEmpty(); }));

        // An edit after the write is the next write: had the burst left a second push
        // behind, it would have come before this one.
        c.setHotKey(ctrlSuperSpace);
        QVERIFY(waitUntil([&] { return rig.firestore.saves().size() >= 2; }));
        // Exactly two saves, the burst's and the later edit's.
        QCOMPARE(rig.firestore.saves(),
                 (QList<Save>{{u"uid-1"_s, u"49:2048"_s, u"122:256"_s, u"id-token-1"_s},
                              {u"uid-1"_s, ctrlSuperSpace.storedValue(), u"122:256"_s, u"id-token-1"_s}}));
    }

    void aPushNeedsAUserAndAToken_data()
    {
        QTest::addColumn<bool>("storedUser");
        QTest::addColumn<bool>("tokenFails");
        QTest::newRow("nobody has ever signed in") << false << false;
        QTest::newRow("the token cannot be had") << true << true;
    }
    void aPushNeedsAUserAndAToken()
    {
        QFETCH(bool, storedUser);
        QFETCH(bool, tokenFails);
        ControllerRig rig;
        // A stored uid without a published session, so a push must first ask for a token.
        if (storedUser)
            rig.auth.setStoredUID(u"uid-1"_s);
        if (tokenFails)
            rig.auth.failTokenRequestsWith(u"Sign in to Tavi Voviz first."_s);
        TestController &c = rig.make();
        c.setHotKey(superSpace);
        // With no stored user no token is requested at all; with one, a single request is made and
        // its failure ends the push.
        QTRY_COMPARE(rig.auth.tokenRequestCount(), storedUser ? 1 : 0);
        settleLongerThanAPush(rig);
        QVERIFY(rig.firestore.saves().isEmpty());
        QCOMPARE(rig.auth.tokenRequestCount(), storedUser ? 1 : 0);
        // Nothing is shown for a push that could not be made.
        QCOMPARE(c.phase(), DictationPhase::idle());
    }

    void aSignInPullsTheCloudShortcuts_data()
    {
        QTest::addColumn<bool>("localChangeDuringRead");
        QTest::newRow("the cloud values are applied and not written back") << false;
        QTest::newRow("a local change made while the read was out wins") << true;
    }
    void aSignInPullsTheCloudShortcuts()
    {
        QFETCH(bool, localChangeDuringRead);
        ControllerRig rig;
        TestController &c = rig.make();
        // The cloud document holds 49:2048 and 49:4096, which the other branch expects as altSpace
        // and superSpace.
        rig.firestore.setDocument({u"49:2048"_s, u"49:4096"_s});
        // Holding fetches keeps the read out so a local change can land before its answer.
        rig.firestore.holdFetches(true);
        // Publishing a session starts the fetch that is waited for below.
        rig.auth.publish(ControllerRig::session());
        QVERIFY(waitUntil([&] { return rig.firestore.pendingFetchCount() == 1; }));
        if (localChangeDuringRead)
            c.setHotKey(ctrlF1);
        rig.firestore.releaseFetches();
        QTRY_COMPARE(rig.firestore.pendingFetchCount(), 0);
        if (localChangeDuringRead) {
            // Only the local pair goes up; the read's answer is dropped.
            QTRY_COMPARE(rig.firestore.saves(),
                         (QList<Save>{{u"uid-1"_s, u"122:256"_s, u"49:2304"_s, u"id-token-1"_s}}));
            QCOMPARE(c.hotKey(), ctrlF1);
            QCOMPARE(c.instructionHotKey(), ctrlAltSpace);
        } else {
            QTRY_COMPARE(c.hotKey(), altSpace);
            QCOMPARE(c.instructionHotKey(), superSpace);
            // Values taken from the cloud are not pushed back.
            settleLongerThanAPush(rig);
            QVERIFY(rig.firestore.saves().isEmpty());
        }
    }

    // Cloud values are taken as they are, with no write-back, only when both are present, readable
    // and distinct. A missing or unreadable value keeps the local one and a clashing value moves
    // the instruction shortcut, and then the final pair is written back. For example a global
    // 49:2304 equals the local instruction shortcut, so it becomes the dictation shortcut and the
    // instruction one moves to Ctrl+Super+Space.
    void cloudShortcutsAreApplied_data()
    {
        QTest::addColumn<HotKeyChoice>("localDictation");
        QTest::addColumn<HotKeyChoice>("localInstruction");
        QTest::addColumn<OptionalText>("cloudGlobal");
        QTest::addColumn<OptionalText>("cloudInstruction");
        QTest::addColumn<HotKeyChoice>("dictation");
        QTest::addColumn<HotKeyChoice>("instruction");
        QTest::addColumn<bool>("writtenBack");
        const OptionalText absent;
        QTest::newRow("two valid distinct values are applied and not written back")
            << ctrlShiftSpace << ctrlAltSpace << OptionalText(u"49:4096"_s) << OptionalText(u"49:2048"_s) << superSpace
            << altSpace << false;
        QTest::newRow("old names from another client are read")
            << ctrlShiftSpace << ctrlAltSpace << OptionalText(u"optionSpace"_s) << OptionalText(u"controlSpace"_s)
            << altSpace << superSpace << false;
        QTest::newRow("a global value alone keeps the local instruction shortcut and writes both")
            << ctrlShiftSpace << ctrlAltSpace << OptionalText(u"49:2048"_s) << absent << altSpace << ctrlAltSpace
            << true;
        QTest::newRow("a global value equal to the local instruction shortcut moves that away")
            << ctrlShiftSpace << ctrlAltSpace << OptionalText(u"49:2304"_s) << absent << ctrlAltSpace << ctrlSuperSpace
            << true;
        QTest::newRow("a document without shortcuts keeps the local pair and writes it")
            << ctrlShiftSpace << ctrlAltSpace << absent << absent << ctrlShiftSpace << ctrlAltSpace << true;
        QTest::newRow("equal cloud values get the instruction shortcut Ctrl+Super+Space")
            << ctrlShiftSpace << ctrlAltSpace << OptionalText(u"49:768"_s) << OptionalText(u"49:768"_s)
            << ctrlShiftSpace << ctrlSuperSpace << true;
        QTest::newRow("equal cloud values of Ctrl+Super+Space get the instruction Ctrl+Alt+Space")
            << ctrlShiftSpace << ctrlAltSpace << OptionalText(u"49:4352"_s) << OptionalText(u"49:4352"_s)
            << ctrlSuperSpace << ctrlAltSpace << true;
        QTest::newRow("an unreadable global value keeps the local one and writes back")
            << ctrlShiftSpace << ctrlAltSpace << OptionalText(u"x:1"_s) << OptionalText(u"49:2048"_s) << ctrlShiftSpace
            << altSpace << true;
        QTest::newRow("an instruction value equal to the local dictation shortcut is replaced")
            << ctrlShiftSpace << ctrlAltSpace << absent << OptionalText(u"49:768"_s) << ctrlShiftSpace << ctrlSuperSpace
            << true;
    }
    void cloudShortcutsAreApplied()
    {
        QFETCH(HotKeyChoice, localDictation);
        QFETCH(HotKeyChoice, localInstruction);
        QFETCH(OptionalText, cloudGlobal);
        QFETCH(OptionalText, cloudInstruction);
        QFETCH(HotKeyChoice, dictation);
        QFETCH(HotKeyChoice, instruction);
        QFETCH(bool, writtenBack);
        ControllerRig rig;
        rig.settings->setString(u"tavi.mac.hotKey"_s, localDictation.storedValue());
        rig.settings->setString(u"tavi.mac.instructionHotKey"_s, localInstruction.storedValue());
        rig.signInQuietly();
        TestController &c = rig.make();
        // start registers the shortcuts, so the claim counts below show they were moved rather
        // than added to.
        c.start();

        // Called directly, without a fetch, with either value possibly absent.
        c.applyRemoteShortcuts(cloudGlobal, cloudInstruction);

        QCOMPARE(c.hotKey(), dictation);
        QCOMPARE(c.instructionHotKey(), instruction);
        QCOMPARE(rig.settings->stringValue(u"tavi.mac.hotKey"_s), dictation.storedValue());
        QCOMPARE(rig.settings->stringValue(u"tavi.mac.instructionHotKey"_s), instruction.storedValue());
        // Both shortcuts answer to their final chords, one claim each, nothing left over.
        QCOMPARE(rig.hotKeys.claimCount(ControllerRig::chord(dictation)), 1);
        QCOMPARE(rig.hotKeys.claimCount(ControllerRig::chord(instruction)), 1);
        QCOMPARE(rig.hotKeys.totalClaimCount(), 2);
        if (writtenBack) {
            QTRY_COMPARE(rig.firestore.saves(), (QList<Save>{{u"uid-1"_s, dictation.storedValue(),
                                                              instruction.storedValue(), u"id-token-1"_s}}));
        } else {
            settleLongerThanAPush(rig);
            QVERIFY(rig.firestore.saves().isEmpty());
        }
    }

    void eachSessionPullsAndWarmsTheCleanUp_data()
    {
        QTest::addColumn<bool>("overBudget");
        QTest::addColumn<QString>("provider");
        QTest::newRow("within the month's budget the fast provider is warmed") << false << u"cerebras"_s;
        QTest::newRow("over the budget the other provider is warmed") << true << u"openai"_s;
    }
    void eachSessionPullsAndWarmsTheCleanUp()
    {
        QFETCH(bool, overBudget);
        QFETCH(QString, provider);
        ControllerRig rig;
        UserStats stats;
        // Stats for the month of the rig's clock, so the controller counts them as this month's.
        stats.usageMonth = rig.now.toString(u"yyyy-MM"_s);
        // Usage equal to the budget counts as over it and warms the other provider; 60 seconds is
        // well within it.
        stats.monthlySeconds = overBudget ? UserStats::monthlyCostBudgetSeconds : 60;
        rig.store.setStats(stats);
        // A session that exists before the controller counts as delivered too.
        rig.auth.publish(ControllerRig::session(u"token-a"_s));
        TestController &c = rig.make();
        // Each delivered session warms once with its own token and fetches the cloud shortcuts
        // once, so two sessions give two of each.
        QVERIFY(waitUntil([&] { return c.warmCalls.size() == 1; }));
        QCOMPARE(c.warmCalls[0].idToken, std::optional<QString>(u"token-a"_s));
        QCOMPARE(c.warmCalls[0].provider, provider);

        rig.auth.publish(ControllerRig::session(u"token-b"_s));
        QVERIFY(waitUntil([&] { return c.warmCalls.size() == 2; }));
        QCOMPARE(c.warmCalls[1].idToken, std::optional<QString>(u"token-b"_s));
        QCOMPARE(rig.firestore.fetchCount(), 2);

        // A sign-out is no session: nothing is pulled or warmed.
        rig.auth.signOut();
        // Gives a sign-out's work time to happen before checking that none did.
        QTest::qWait(50);
        QCOMPARE(c.warmCalls.size(), 2);
        QCOMPARE(rig.firestore.fetchCount(), 2);
    }

    // Changing the setting acts on the muter only while recording; in any other phase it is only
    // stored, and the restart shows it stored either way.
    void muteFollowsTheSettingOnlyWhileRecording_data()
    {
        QTest::addColumn<DictationPhase>("phase");
        QTest::addColumn<bool>("before");
        QTest::addColumn<bool>("after");
        QTest::addColumn<QStringList>("muterCalls");
        QTest::newRow("turned on while recording, other audio is muted at once")
            << DictationPhase::recording() << false << true << QStringList{u"mute"_s};
        QTest::newRow("turned off while recording, other audio comes back at once")
            << DictationPhase::recording() << true << false << QStringList{u"restore"_s};
        QTest::newRow("turned on while transcribing, it is only stored")
            << DictationPhase::transcribing() << false << true << QStringList{};
        QTest::newRow("turned off while idle, it is only stored")
            << DictationPhase::idle() << true << false << QStringList{};
    }
    void muteFollowsTheSettingOnlyWhileRecording()
    {
        QFETCH(DictationPhase, phase);
        QFETCH(bool, before);
        QFETCH(bool, after);
        QFETCH(QStringList, muterCalls);
        ControllerRig rig;
        rig.settings->setBool(u"tavi.mac.muteWhenDictating"_s, before);
        TestController &c = rig.make();
        c.setPhase(phase);
        c.setMuteWhenDictating(after);
        QCOMPARE(rig.muter.calls(), muterCalls);
        QCOMPARE(rig.restart().muteWhenDictating(), after);
    }

    void aRefusedLoginItemPutsTheSettingBack_data()
    {
        QTest::addColumn<DictationPhase>("phase");
        QTest::addColumn<bool>("shown");
        QTest::newRow("idle, the refusal is shown") << DictationPhase::idle() << true;
        QTest::newRow("after a failure, the refusal replaces it") << DictationPhase::failed(u"x"_s) << true;
        QTest::newRow("after a success, the refusal replaces it") << DictationPhase::success(u"Saved note"_s) << true;
        QTest::newRow("while recording, the dictation keeps the overlay") << DictationPhase::recording() << false;
        QTest::newRow("while cleaning, the dictation keeps the overlay") << DictationPhase::cleaning() << false;
    }
    void aRefusedLoginItemPutsTheSettingBack()
    {
        QFETCH(DictationPhase, phase);
        QFETCH(bool, shown);
        ControllerRig rig;
        const QString refusal = u"Could not write ~/.config/autostart/tavi-voviz.desktop: Permission denied"_s;
        // The fake desktop refuses every request with this message.
        rig.loginItem.refuseWith(refusal);
        TestController &c = rig.make();
        c.setPhase(phase);
        QSignalSpy changes(&c, &AppController::launchAtLoginChanged);

        c.setLaunchAtLogin(true);

        QCOMPARE(c.launchAtLogin(), false);
        QCOMPARE(rig.loginItem.isEnabled(), false);
        // Put back by assignment: the desktop is asked once, never to undo what it refused.
        QCOMPARE(rig.loginItem.requests(), QList<bool>{true});
        // Two signals: one as the setting goes to true, one as it is put back to false.
        QCOMPARE(changes.size(), 2);
        QCOMPARE(changes.last().at(0).toBool(), false);
        // The refusal replaces an idle or settled phase but not a dictation in progress.
        QCOMPARE(c.phase(), shown ? DictationPhase::failed(refusal) : phase);
    }

    void anAcceptedLoginItemChangeSticks()
    {
        ControllerRig rig;
        TestController &c = rig.make();
        c.setLaunchAtLogin(true);
        QCOMPARE(c.launchAtLogin(), true);
        QCOMPARE(rig.loginItem.isEnabled(), true);
        // The settings screen re-reads the desktop's state each time it opens; no change, no call.
        c.setLaunchAtLogin(true);
        // The second set with the same value makes no new request.
        QCOMPARE(rig.loginItem.requests(), QList<bool>{true});
        QCOMPARE(c.phase(), DictationPhase::idle());
    }
};

QTEST_GUILESS_MAIN(TestAppControllerSettings)
#include "tst_appcontroller_settings.moc"
