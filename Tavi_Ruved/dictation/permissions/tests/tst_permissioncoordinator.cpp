/*
 * Qt Test cases drive PermissionCoordinator against fake microphone and paste-trust objects. They
 * check the state read at construction, changes pushed through the microphone's change handler,
 * when the poll starts and stops, that every refresh notifies, and where each settings anchor
 * leads. Most cases use a 10 ms interval so waitUntil sees several ticks quickly.
 */
#include "Tavi_Ruved/dictation/permissions/PermissionCoordinator.h"
#include "platform/desktop/fake/FakeAccessibilityTrust.h"
#include "platform/desktop/fake/FakeMicrophoneAccess.h"
#include "testing/Wait.h"

#include <QSignalSpy>
#include <QTest>

using namespace tavi;
using namespace tavi::desktop;
using namespace std::chrono_literals;
using tavi::testing::waitUntil;

namespace {
constexpr std::chrono::milliseconds fastPoll{10};
}

class TestPermissionCoordinator : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void theStateIsReadWhenCreatedAndNoPollRunsYet()
    {
        FakeMicrophoneAccess microphone;
        FakeAccessibilityTrust trust;
        trust.setTrusted(false);
        PermissionCoordinator coordinator(microphone, trust, nullptr, fastPoll);

        // The fake microphone starts granted, as nothing here sets it; only trust is switched off.
        QVERIFY(coordinator.microphoneGranted());
        QVERIFY(!coordinator.accessibilityGranted());
        QVERIFY(!coordinator.isPolling());
    }

    void aMicrophoneTheDesktopReportsIsNoticedWithoutAPoll()
    {
        FakeMicrophoneAccess microphone;
        microphone.setGranted(false);
        FakeAccessibilityTrust trust;
        {
            // With a one-hour interval no tick can happen during the test, so any change seen must
            // come from announce.
            PermissionCoordinator coordinator(microphone, trust, nullptr, std::chrono::hours(1));
            QSignalSpy changes(&coordinator, &PermissionCoordinator::microphoneGrantedChanged);
            QVERIFY(!coordinator.microphoneGranted());
            QVERIFY(!coordinator.isPolling());

            microphone.announce(true);
            QVERIFY(coordinator.microphoneGranted());
            // One announce means exactly one call to refreshMicrophoneStatus, hence one signal.
            QCOMPARE(changes.size(), 1);
            microphone.announce(false);
            QVERIFY(!coordinator.microphoneGranted());
        }
        // Gone, it hears nothing more.
        QVERIFY(!microphone.hasChangeHandler());
    }

    void withBothGrantedThePollEndsAfterOneLook()
    {
        FakeMicrophoneAccess microphone;
        FakeAccessibilityTrust trust;
        PermissionCoordinator coordinator(microphone, trust, nullptr, fastPoll);

        coordinator.refreshPermissions();
        QVERIFY(coordinator.isPolling());
        // Both start granted, so the first tick finds both true and stops the timer.
        QVERIFY(waitUntil([&] { return !coordinator.isPolling(); }));
    }

    void aMissingPermissionIsNoticedWithoutTheAppBeingActivated()
    {
        FakeMicrophoneAccess microphone;
        FakeAccessibilityTrust trust;
        trust.setTrusted(false);
        PermissionCoordinator coordinator(microphone, trust, nullptr, fastPoll);
        QSignalSpy accessibility(&coordinator, &PermissionCoordinator::accessibilityGrantedChanged);
        coordinator.refreshPermissions();
        QVERIFY(!coordinator.accessibilityGranted());

        // Every look notifies: two polls have found paste trust still missing, and the poll goes on.
        QVERIFY(waitUntil([&] { return accessibility.size() >= 3; }));
        QVERIFY(coordinator.isPolling());
        trust.setTrusted(true);

        QVERIFY(waitUntil([&] { return coordinator.accessibilityGranted(); }));
        // The last emission carries true because the tick that saw trust granted emitted it.
        QCOMPARE(accessibility.last().first().toBool(), true);
        QVERIFY(waitUntil([&] { return !coordinator.isPolling(); }));
    }

    void everyRefreshNotifiesEvenWhenNothingChanged()
    {
        FakeMicrophoneAccess microphone;
        FakeAccessibilityTrust trust;
        PermissionCoordinator coordinator(microphone, trust, nullptr, fastPoll);
        QSignalSpy microphoneChanges(&coordinator, &PermissionCoordinator::microphoneGrantedChanged);
        QSignalSpy accessibilityChanges(&coordinator, &PermissionCoordinator::accessibilityGrantedChanged);

        coordinator.refreshMicrophoneStatus();
        coordinator.refreshMicrophoneStatus();

        // Two refreshes with nothing changed still give two emissions of each signal.
        QCOMPARE(microphoneChanges.size(), 2);
        QCOMPARE(accessibilityChanges.size(), 2);
    }

    void activatingTheAppAfterARevokeStartsANewPoll()
    {
        FakeMicrophoneAccess microphone;
        FakeAccessibilityTrust trust;
        PermissionCoordinator coordinator(microphone, trust, nullptr, fastPoll);
        coordinator.refreshPermissions();
        QVERIFY(waitUntil([&] { return !coordinator.isPolling(); }));

        // The first poll has already ended, so only applicationBecameActive can restart it after
        // this revoke.
        microphone.setGranted(false);
        coordinator.applicationBecameActive();

        QVERIFY(!coordinator.microphoneGranted());
        QVERIFY(coordinator.isPolling());
    }

    void requestingTheMicrophoneOpensTheSettingsOnlyWhenThereIsNone_data()
    {
        QTest::addColumn<bool>("granted");
        QTest::addColumn<int>("settingsOpened");
        QTest::newRow("a microphone is there") << true << 0;
        QTest::newRow("no microphone") << false << 1;
    }

    void requestingTheMicrophoneOpensTheSettingsOnlyWhenThereIsNone()
    {
        QFETCH(bool, granted);
        QFETCH(int, settingsOpened);
        FakeMicrophoneAccess microphone;
        FakeAccessibilityTrust trust;
        PermissionCoordinator coordinator(microphone, trust, nullptr, fastPoll);
        // Set after construction, so the coordinator's own flag is stale until requestMicrophone
        // re-reads it.
        microphone.setGranted(granted);

        coordinator.requestMicrophone();

        QCOMPARE(coordinator.microphoneGranted(), granted);
        QCOMPARE(microphone.openSettingsCount(), settingsOpened);
        // Polling is true in both rows because refreshPermissions starts the timer even when
        // everything is granted; it stops only on the first tick.
        QCOMPARE(coordinator.isPolling(), true);
    }

    void theSettingsActionsGoWhereTheirAnchorSays_data()
    {
        QTest::addColumn<QString>("anchor");
        QTest::addColumn<int>("settingsOpened");
        QTest::addColumn<int>("promptsShown");
        QTest::newRow("the microphone") << QString(PermissionCoordinator::microphoneAnchor) << 1 << 0;
        QTest::newRow("paste trust: why pasting is unavailable")
            << QString(PermissionCoordinator::accessibilityAnchor) << 0 << 1;
        // An anchor matching neither constant reaches neither fake.
        QTest::newRow("an unknown anchor") << QStringLiteral("Privacy_Camera") << 0 << 0;
    }

    void theSettingsActionsGoWhereTheirAnchorSays()
    {
        QFETCH(QString, anchor);
        QFETCH(int, settingsOpened);
        QFETCH(int, promptsShown);
        FakeMicrophoneAccess microphone;
        FakeAccessibilityTrust trust;
        // Trust being off does not affect routing; the anchor alone decides which fake is called.
        trust.setTrusted(false);
        PermissionCoordinator coordinator(microphone, trust, nullptr, fastPoll);

        coordinator.openPrivacySettings(anchor);

        QCOMPARE(microphone.openSettingsCount(), settingsOpened);
        QCOMPARE(trust.promptCount(), promptsShown);
    }
};

// The GUI-less main creates a QCoreApplication, so the constructor connects no activation signal,
// and the tests call applicationBecameActive themselves.
QTEST_GUILESS_MAIN(TestPermissionCoordinator)
#include "tst_permissioncoordinator.moc"
