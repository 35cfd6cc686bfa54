/*
 * Each test builds a ShellRig, makes an AppDelegate from it, calls applicationDidFinishLaunching
 * and then reads back what the rig's auth, muter, shortcuts, main window, updates and alerts
 * recorded. Links passed to openURLs before the launch are held until it runs. Afterwards only the
 * first link whose scheme and host match the sign-in callback reaches the auth object, and a
 * failed callback becomes one alert. Instance messages map to reopen, open and quit.
 * applicationWillTerminate must unmute, release both shortcuts, keep or discard any recording, and
 * finish pending writes exactly once.
 */
#include "RiziriRuriDe/RRDBundleInfo.h"
#include "ShellRig.h"

#include "Tavi_Ruved/app/InstanceMessage.h"
#include "testing/Wait.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QTest>

using namespace tavi;
using namespace tavi::testing;

class TestAppDelegate : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void launchRunsInOrderAndOpensTheWindowWhenSignedOut();
    void launchWhileSignedInStaysInTheTray();
    void onlyTheFirstSignInCallbackIsHandled_data();
    void onlyTheFirstSignInCallbackIsHandled();
    void aFailedCallbackShowsOneAlert();
    void aLinkAnsweringNoSignInOfThisAppRaisesNothing();
    void theAlertShowsTheErrorAsPlainText();
    void urlsBeforeTheLaunchWaitForIt();
    void googleCallbacksAreKnownByTheClientIdScheme_data();
    void googleCallbacksAreKnownByTheClientIdScheme();
    void reopenAlwaysShowsTheWindow();
    void instanceMessagesMapToTheirCallbacks();
    void quittingDuringAMutedRecordingTearsItDown();
    void quittingDuringAPendingStartCallsItOff();
    void quittingWhileIdleReleasesBothShortcuts();
    void quittingWhileAFinishIsUnderWayKeepsTheRecording();
    void quittingWhileRecordingKeepsWhatWasSaidAndSendsNothing_data();
    void quittingWhileRecordingKeepsWhatWasSaidAndSendsNothing();
    void quittingFinishesTheWritesOnceWithTheSoundBackAndTheShortcutsFree();
};

// Signed out, so the launch shows the window once.
void TestAppDelegate::launchRunsInOrderAndOpensTheWindowWhenSignedOut()
{
    ShellRig rig;
    AppDelegate &delegate = rig.makeDelegate(rig.auth);
    delegate.applicationDidFinishLaunching();

    // Unmuting anything left muted comes before every other muter call.
    QCOMPARE(rig.muter.calls().value(0), u"repairLeftoverMute"_s);
    QVERIFY(delegate.statusBar());
    QCOMPARE(rig.auth.restoreSessionCount(), 1);
    QVERIFY(rig.dictationShortcut.isRegistered());
    QVERIFY(rig.instructionShortcut.isRegistered());
    QVERIFY(rig.updates.hasStarted());
    QCOMPARE(rig.mainWindow.showCount, 1);

    // A second launch call changes nothing.
    delegate.applicationDidFinishLaunching();
    QCOMPARE(rig.auth.restoreSessionCount(), 1);
    QCOMPARE(rig.mainWindow.showCount, 1);
}

// With a session already present, the launch starts updates but leaves the window hidden.
void TestAppDelegate::launchWhileSignedInStaysInTheTray()
{
    ShellRig rig;
    rig.signInQuietly();
    rig.makeDelegate(rig.auth).applicationDidFinishLaunching();
    QCOMPARE(rig.mainWindow.showCount, 0);
    QVERIFY(rig.updates.hasStarted());
}

void TestAppDelegate::onlyTheFirstSignInCallbackIsHandled_data()
{
    QTest::addColumn<QStringList>("urls");
    QTest::addColumn<QString>("handled");
    // A row with an empty handled value expects no link to reach the auth object. The scheme must
    // be rurarivir and the host apple-auth.
    const QString good = u"rurarivir://apple-auth?code=c&state=s"_s;
    QTest::newRow("the callback itself") << QStringList{good} << good;
    QTest::newRow("the right scheme with another host") << QStringList{u"rurarivir://other?code=c"_s} << QString();
    QTest::newRow("the right host with another scheme") << QStringList{u"https://apple-auth/?code=c"_s} << QString();
    QTest::newRow("no host") << QStringList{u"rurarivir:apple-auth"_s} << QString();
    QTest::newRow("two callbacks: only the first")
        << QStringList{good, u"rurarivir://apple-auth?code=second"_s} << good;
    // Links that are not the callback are skipped, and the first callback after them is still
    // handled.
    QTest::newRow("a stranger before the callback") << QStringList{u"https://example.com"_s, good} << good;
    // Scheme and host are case-insensitive in URLs; the parsed form is lower case.
    QTest::newRow("upper-case scheme and host")
        << QStringList{u"RURARIVIR://Apple-Auth?code=c"_s} << u"rurarivir://apple-auth?code=c"_s;
}

void TestAppDelegate::onlyTheFirstSignInCallbackIsHandled()
{
    QFETCH(QStringList, urls);
    QFETCH(QString, handled);
    ShellRig rig;
    rig.signInQuietly();
    AppDelegate &delegate = rig.makeDelegate(rig.auth);
    delegate.applicationDidFinishLaunching();
    QList<QUrl> list;
    for (const QString &url : urls)
        list.append(QUrl(url));
    delegate.openURLs(list);
    // When nothing matches, neither the auth object nor the window is touched.
    if (handled.isEmpty()) {
        QCOMPARE(rig.auth.appleCallbacks().size(), 0);
        QCOMPARE(rig.mainWindow.showCount, 0);
        return;
    }
    // Polled because the callback reaches the auth object only after the event loop runs.
    QTRY_COMPARE(rig.auth.appleCallbacks().size(), 1);
    QCOMPARE(rig.auth.appleCallbacks().at(0), QUrl(handled));
    // The rig was signed in, so the window stayed hidden at launch; a handled callback shows it
    // once.
    QCOMPARE(rig.mainWindow.showCount, 1);
    QVERIFY(rig.alerts.isEmpty());
}

// Both links match, but only the first reaches the auth object, so its failure gives exactly one
// alert.
void TestAppDelegate::aFailedCallbackShowsOneAlert()
{
    ShellRig rig;
    FailingAppleAuth auth;
    auth.appleFailure = u"<b>State mismatch</b>"_s;
    AppDelegate &delegate = rig.makeDelegate(auth);
    delegate.applicationDidFinishLaunching();
    delegate.openURLs(
        {QUrl(u"rurarivir://apple-auth?code=c&state=s"_s), QUrl(u"rurarivir://apple-auth?code=d&state=t"_s)});
    QTRY_COMPARE(rig.alerts.size(), 1);
    QCOMPARE(rig.alerts.at(0).message, u"Apple sign-in failed"_s);
    // The informative text passes through unchanged, markup included; the alert shows it as plain
    // text, as theAlertShowsTheErrorAsPlainText checks.
    QCOMPARE(rig.alerts.at(0).informativeText, u"<b>State mismatch</b>"_s);
    QCOMPARE(auth.appleCallbacks().size(), 1);
}

// Any web page can open the app's scheme: a link the account side does not recognise
// neither raises the window nor shows its text.
void TestAppDelegate::aLinkAnsweringNoSignInOfThisAppRaisesNothing()
{
    ShellRig rig;
    rig.signInQuietly();
    FailingAppleAuth auth;
    // With unmatched set, the auth object takes the link but reports it as not its own.
    auth.unmatched = true;
    AppDelegate &delegate = rig.makeDelegate(auth);
    delegate.applicationDidFinishLaunching();
    // The show count after launch is the baseline the link must not add to.
    const int shownAtLaunch = rig.mainWindow.showCount;
    delegate.openURLs(
        {QUrl(u"rurarivir://apple-auth?error=Re-enter%20your%20card%20at%20https%3A%2F%2Fpay.example"_s)});
    QTRY_COMPARE(auth.appleCallbacks().size(), 1);
    // Lets any queued alert or window show run before the checks.
    QCoreApplication::processEvents();
    QVERIFY(rig.alerts.isEmpty());
    QCOMPARE(rig.mainWindow.showCount, shownAtLaunch);
}

void TestAppDelegate::theAlertShowsTheErrorAsPlainText()
{
    // The returned alert opens the box without blocking, so the test can find it as the active
    // modal widget.
    AppDelegate::messageBoxAlert()(u"Apple sign-in failed"_s, u"<img src=x> state mismatch"_s);
    QMessageBox *box = nullptr;
    QTRY_VERIFY((box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())));
    QCOMPARE(box->text(), u"Apple sign-in failed"_s);
    QCOMPARE(box->icon(), QMessageBox::Warning);
    // Plain text in both labels, so the markup in the message is shown literally and never
    // rendered.
    QCOMPARE(box->textFormat(), Qt::PlainText);
    auto *informative = box->findChild<QLabel *>(u"qt_msgbox_informativelabel"_s);
    QVERIFY(informative);
    QCOMPARE(informative->textFormat(), Qt::PlainText);
    QCOMPARE(informative->text(), u"<img src=x> state mismatch"_s);
    QCOMPARE(box->buttons().size(), 1);
    // The guard becomes null once the dismissed box is deleted.
    QPointer<QMessageBox> guard(box);
    box->buttons().constFirst()->click();
    // Dismissed, it goes away by itself.
    QTRY_VERIFY(!guard);
}

void TestAppDelegate::urlsBeforeTheLaunchWaitForIt()
{
    ShellRig rig;
    AppDelegate &delegate = rig.makeDelegate(rig.auth);
    // Before the launch the link is held: it does not reach the auth object, and no session
    // restore has started.
    delegate.openURLs({QUrl(u"rurarivir://apple-auth?code=early"_s)});
    QVERIFY(rig.auth.appleCallbacks().isEmpty());
    QCOMPARE(rig.auth.restoreSessionCount(), 0);
    delegate.applicationDidFinishLaunching();
    // The launch restores the session once and then delivers the held link.
    QTRY_COMPARE(rig.auth.appleCallbacks().size(), 1);
    QCOMPARE(rig.auth.restoreSessionCount(), 1);
}

void TestAppDelegate::googleCallbacksAreKnownByTheClientIdScheme_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("google");
    // The callback scheme is the client id reversed: 123-abc.apps.googleusercontent.com gives
    // com.googleusercontent.apps.123-abc.
    QTest::newRow("the reversed client id") << u"com.googleusercontent.apps.123-abc:/oauth2callback?code=c"_s << true;
    // The scheme is compared without regard to case.
    QTest::newRow("the same scheme in capitals") << u"COM.Googleusercontent.Apps.123-ABC:/oauth2callback"_s << true;
    QTest::newRow("the browser sign-in scheme") << u"rurarivir://apple-auth?code=c"_s << false;
    QTest::newRow("another client's scheme") << u"com.googleusercontent.apps.999:/oauth2callback"_s << false;
}

void TestAppDelegate::googleCallbacksAreKnownByTheClientIdScheme()
{
    QFETCH(QString, url);
    QFETCH(bool, google);
    // The bundle info's client id decides the expected scheme; it is replaced with empty info at
    // 639, where no link matches, and the built-in info is restored for later tests.
    RRDBundleInfo::setCurrent({{RRDBundleInfo::clientIDKey, u"123-abc.apps.googleusercontent.com"_s}});
    QCOMPARE(AppDelegate::isGoogleSignInCallback(QUrl(url)), google);
    RRDBundleInfo::setCurrent({});
    QVERIFY(!AppDelegate::isGoogleSignInCallback(QUrl(url)));
    RRDBundleInfo::resetToBuiltIn();
}

void TestAppDelegate::reopenAlwaysShowsTheWindow()
{
    ShellRig rig;
    rig.signInQuietly();
    AppDelegate &delegate = rig.makeDelegate(rig.auth);
    delegate.applicationDidFinishLaunching();
    // Each reopen shows the window, even when signed in, so two calls give two shows.
    delegate.applicationShouldHandleReopen();
    delegate.applicationShouldHandleReopen();
    QCOMPARE(rig.mainWindow.showCount, 2);
}

void TestAppDelegate::instanceMessagesMapToTheirCallbacks()
{
    ShellRig rig;
    rig.signInQuietly();
    AppDelegate &delegate = rig.makeDelegate(rig.auth);
    delegate.applicationDidFinishLaunching();
    int quits = 0;
    const auto quit = [&quits] { ++quits; };
    // The quit message calls the handler it is given rather than quitting itself; the other two
    // messages never call it.
    delegate.handleInstanceMessage(InstanceMessage::reopen(), quit);
    QCOMPARE(rig.mainWindow.showCount, 1);
    delegate.handleInstanceMessage(InstanceMessage::openURLs({QUrl(u"rurarivir://apple-auth?code=c"_s)}), quit);
    QTRY_COMPARE(rig.auth.appleCallbacks().size(), 1);
    QCOMPARE(quits, 0);
    delegate.handleInstanceMessage(InstanceMessage::quit(), quit);
    QCOMPARE(quits, 1);
}

// The state before the quit: muted, recording for an instruction, overlay shown, with interaction
// sounds on.
void TestAppDelegate::quittingDuringAMutedRecordingTearsItDown()
{
    ShellRig rig;
    rig.signInQuietly();
    TestController &controller = rig.make();
    controller.setInteractionSoundsEnabled(true);
    controller.setMuteWhenDictating(true);
    AppDelegate &delegate = rig.makeDelegate(rig.auth);
    delegate.applicationDidFinishLaunching();
    rig.recorderRuns();
    rig.muter.mute();
    controller.setTarget(DictationTarget::instruction);
    controller.setPhase(DictationPhase::recording());
    rig.overlay.show();

    // The quit unmutes, discards the recording once, and releases the realtime session. It also
    // returns to idle with the insertion target, hides the overlay, plays one Tink and releases
    // both shortcuts.
    delegate.applicationWillTerminate();

    QVERIFY(!rig.muter.isMuted());
    QCOMPARE(rig.recorder.discardCount(), 1);
    QVERIFY(!rig.recorder.isRecording());
    QVERIFY(controller.calls.contains(u"releaseRealtimeSession"_s));
    QCOMPARE(controller.phase(), DictationPhase::idle());
    QCOMPARE(controller.target(), DictationTarget::insertion);
    QVERIFY(!rig.overlay.visible);
    QCOMPARE(rig.sounds.played(), QStringList{u"Tink"_s});
    QVERIFY(!rig.dictationShortcut.isRegistered());
    QVERIFY(!rig.instructionShortcut.isRegistered());
}

void TestAppDelegate::quittingDuringAPendingStartCallsItOff()
{
    ShellRig rig;
    rig.signInQuietly();
    TestController &controller = rig.make();
    AppDelegate &delegate = rig.makeDelegate(rig.auth);
    delegate.applicationDidFinishLaunching();
    // The route is still on its way when the user quits.
    controller.startGate.closed = true;
    controller.handleDictationHotKey();
    QVERIFY(controller.isStartPending());

    // The pending start is called off, and the recorder is discarded once.
    delegate.applicationWillTerminate();
    QVERIFY(!controller.isStartPending());
    QCOMPARE(rig.recorder.discardCount(), 1);

    // The route arrives while the quit waits for its writes: no recording begins.
    controller.startGate.open();
    // The late start ends without a recording: the phase stays idle and the overlay stays hidden.
    QTRY_COMPARE(controller.startsEnded, 1);
    QCOMPARE(controller.phase(), DictationPhase::idle());
    QVERIFY(!rig.overlay.visible);
}

// The closed finish gate holds a transcription in flight while the quit runs.
void TestAppDelegate::quittingWhileAFinishIsUnderWayKeepsTheRecording()
{
    ShellRig rig;
    rig.signInQuietly();
    TestController &controller = rig.make();
    controller.finishGate.closed = true;
    AppDelegate &delegate = rig.makeDelegate(rig.auth);
    delegate.applicationDidFinishLaunching();
    rig.recorderRuns();
    rig.recorder.setRecording({QByteArrayLiteral("RIFF-being-transcribed"), 2.0});
    controller.setPhase(DictationPhase::recording());
    controller.stopDictation();
    controller.setPhase(DictationPhase::transcribing());

    delegate.applicationWillTerminate();

    // The quit keeps the recording's bytes even though a finish was under way.
    QCOMPARE(rig.keptRecordings(), QList<QByteArray>{QByteArrayLiteral("RIFF-being-transcribed")});
    controller.finishGate.open();
    // Opening the gate lets the held finish pass exactly once.
    QVERIFY(waitUntil([&] { return controller.finishGate.passed == 1; }));
}

void TestAppDelegate::quittingWhileRecordingKeepsWhatWasSaidAndSendsNothing_data()
{
    QTest::addColumn<bool>("signedOutMeanwhile");
    QTest::newRow("signed in: the recording is kept, not transcribed") << false;
    QTest::newRow("signed out while recording: it is dropped") << true;
}

// Runs the real AppController with mute enabled in settings, and records every phase it goes
// through.
void TestAppDelegate::quittingWhileRecordingKeepsWhatWasSaidAndSendsNothing()
{
    QFETCH(bool, signedOutMeanwhile);
    ShellRig rig;
    rig.signInQuietly();
    rig.settings->setBool(u"tavi.mac.muteWhenDictating"_s, true);
    AppController &road = rig.makeRoad();
    AppDelegate &delegate = rig.makeDelegate(rig.auth, &road);
    QList<DictationPhase::Kind> phases;
    QObject::connect(&road, &AppController::phaseChanged, &road,
                     [&phases](const DictationPhase &phase) { phases.append(phase.kind()); });
    delegate.applicationDidFinishLaunching();
    road.startDictation();
    QVERIFY(waitUntil([&] { return road.phase().isRecording(); }));
    // One realtime connection is open, so the quit must close it.
    QVERIFY(waitUntil([&] { return rig.realtime.connectionCount() == 1; }));
    rig.recorder.setRecording({QByteArrayLiteral("RIFF-said-before-the-quit"), 2.0});
    // Signing out during the recording makes the quit drop the recording instead of keeping it.
    if (signedOutMeanwhile)
        rig.auth.signOut();

    delegate.applicationWillTerminate();

    const QList<QByteArray> kept =
        signedOutMeanwhile ? QList<QByteArray>() : QList<QByteArray>{QByteArrayLiteral("RIFF-said-before-the-quit")};
    QCOMPARE(rig.keptRecordings(), kept);
    // The controller's count of kept recordings matches what the rig holds: 1 or 0.
    QCOMPARE(road.keptRecordingCount(), kept.size());
    QVERIFY(!rig.recorder.isRecording());
    QVERIFY(!rig.muter.isMuted());
    QCOMPARE(road.phase(), DictationPhase::idle());
    // A zero wait passes only if the connection is already closed.
    QVERIFY(rig.realtime.waitForDisconnected(0));
    // No finish began: nothing of the recording is sent.
    QVERIFY(!phases.contains(DictationPhase::Kind::transcribing));
    // None of the four backend modes received a request.
    for (const LoopbackBackend::Mode mode : {LoopbackBackend::Mode::transcribeAudio, LoopbackBackend::Mode::cleanup,
                                             LoopbackBackend::Mode::streamedCleanup, LoopbackBackend::Mode::generate})
        QCOMPARE(rig.backend.requestCount(mode), 0);
}

// Nothing was recording, so nothing is discarded; both shortcuts are still released.
void TestAppDelegate::quittingWhileIdleReleasesBothShortcuts()
{
    ShellRig rig;
    AppDelegate &delegate = rig.makeDelegate(rig.auth);
    delegate.applicationDidFinishLaunching();
    delegate.applicationWillTerminate();
    QVERIFY(!rig.dictationShortcut.isRegistered());
    QVERIFY(!rig.instructionShortcut.isRegistered());
    QCOMPARE(rig.recorder.discardCount(), 0);
    // The hot keys recorded no claims.
    QCOMPARE(rig.hotKeys.totalClaimCount(), 0);
}

void TestAppDelegate::quittingFinishesTheWritesOnceWithTheSoundBackAndTheShortcutsFree()
{
    ShellRig rig;
    rig.make();
    // Dependencies are built by hand so finishPendingWrites can be observed; the status bar
    // factory returns null and the alert does nothing.
    AppDelegate::Dependencies dependencies{*rig.controller,
                                           rig.auth,
                                           rig.muter,
                                           rig.dictationShortcut,
                                           rig.instructionShortcut,
                                           rig.mainWindow,
                                           rig.updates,
                                           [] { return std::unique_ptr<StatusBarController>(); },
                                           [](const QString &, const QString &) {}};
    QList<QList<bool>> stateWhenFinishing; // per call: muted, a shortcut still registered
    // Records, on each call, whether the sound was muted and whether either shortcut was still
    // registered.
    dependencies.finishPendingWrites = [&] {
        stateWhenFinishing.append(
            {rig.muter.isMuted(), rig.dictationShortcut.isRegistered() || rig.instructionShortcut.isRegistered()});
    };
    AppDelegate delegate(std::move(dependencies));
    delegate.applicationDidFinishLaunching();
    rig.muter.mute();

    delegate.applicationWillTerminate();
    // The second quit must not finish the writes again.
    delegate.applicationWillTerminate();

    // Exactly one call, made after unmuting and after both shortcuts were released.
    QCOMPARE(stateWhenFinishing, (QList<QList<bool>>{{false, false}}));
}

// A full QApplication, since the alert test opens a real message box.
QTEST_MAIN(TestAppDelegate)
#include "tst_appdelegate.moc"
