/*
 * Tests the settings page over a rig's controller, auth and login item, a fake store and account,
 * a spy on the hotkeys, and a device list each test sets. Each test builds a fixture, makes the
 * page through makePage and shows it at one size. It then drives the controls as a user would,
 * clicking them or emitting activated. It checks what reaches the controller, the store, the
 * shared journal and the auth, and that refilling the controls writes nothing back.
 */
#include "Tavi_Ruved/screens/controls/MessageBanner.h"
#include "Tavi_Ruved/screens/controls/PrimaryButton.h"
#include "Tavi_Ruved/screens/controls/SegmentedControl.h"
#include "Tavi_Ruved/screens/services/fake/SpyRecorderHotKeys.h"
#include "Tavi_Ruved/screens/recorder/ShortcutRecorderRow.h"
#include "Tavi_Ruved/screens/services/fake/FakeAccountActions.h"
#include "Tavi_Ruved/screens/services/fake/FakeScreensStore.h"
#include "Tavi_Ruved/screens/settings/AccountLogOut.h"
#include "Tavi_Ruved/screens/settings/AppSettingsWorkspace.h"
#include "Tavi_Ruved/screens/testsupport/ScreenTest.h"
#include "Tavi_Ruved/testsupport/ScreensRig.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>

using namespace tavi;
using namespace tavi::screens;
using namespace tavi::screens::testing;
using namespace Qt::StringLiterals;

namespace {

// The page over the in-memory controller, store and account, with the devices the test lists.
struct SettingsFixture {
    // Supplies the controller, the auth and the login item that the page and the log-out are built
    // over.
    ScreensRig rig;
    FakeScreensStore store;
    FakeAccountActions account;
    SpyRecorderHotKeys hotKeys;
    QList<AudioInputDevice> devices;
    int beeps = 0;
    int keptRecordings = 0;
    // Read only when makePage first builds the log-out, so a test must set it before making the
    // page.
    std::chrono::milliseconds logOutWriteWait = AccountLogOut::kWriteWait;
    std::unique_ptr<AccountLogOut> logOut;

    std::unique_ptr<AppSettingsWorkspace> makePage()
    {
        // The log-out is built once per fixture and reused, so it outlives each page, as
        // SettingsServices requires.
        if (!logOut)
            logOut = std::make_unique<AccountLogOut>(store, account, rig.auth, logOutWriteWait);
        // The lambdas read the fixture when called, so a test can change devices or keptRecordings
        // after the page exists and the next read sees the change.
        SettingsServices services{store,
                                  account,
                                  *logOut,
                                  hotKeys,
                                  rig.loginItem,
                                  [this] { return devices; },
                                  [this] { ++beeps; },
                                  [this] { return keptRecordings; }};
        return std::make_unique<AppSettingsWorkspace>(rig.controller, rig.auth, services);
    }

    // Signed in as the page's account, the store and the sign-out writing one journal.
    void signIn(QStringList &journal)
    {
        // The store and the account write to one list, so a test can check that reset comes before
        // signOut.
        store.journal = &journal;
        account.journal = &journal;
        account.email = u"ada@example.com"_s;
        rig.signIn();
        // Signing out through the account also signs the rig out, so auth.isSignedIn() follows the
        // log-out.
        account.onSignOut = [this] { rig.signOut(); };
    }

    QStringList pickerItems(AppSettingsWorkspace &page) const
    {
        QStringList items;
        for (int i = 0; i < page.microphonePicker()->count(); ++i)
            items.append(page.microphonePicker()->itemText(i));
        return items;
    }
};

const QSize pageSize{1060 - 216, 720};

// Chooses an item of the picker as the user does: the popup's choice arrives as activated().
void choose(QComboBox *picker, int index)
{
    // Setting the index alone is not a user's choice; the activated signal emitted here is what
    // the page treats as one.
    picker->setCurrentIndex(index);
    Q_EMIT picker->activated(index);
}

} // namespace

class TestSettingsWorkspace : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Switched off once for the whole run, before any test makes a button.
    void initTestCase() { PrimaryButton::setAnimationsEnabled(false); }

    // The stored "usb-mic" is not offered, and choosing Auto-detect at index 0 clears the
    // preference to an empty ID.
    void withoutDevicesOnlyAutoDetectIsOfferedAndStoresEmpty()
    {
        SettingsFixture f;
        f.rig.controller.setPreferredMicrophoneID(u"usb-mic"_s);
        auto page = f.makePage();
        show(*page, pageSize);
        QCOMPARE(f.pickerItems(*page), QStringList{u"Auto-detect"_s});
        choose(page->microphonePicker(), 0);
        QCOMPARE(f.rig.controller.preferredMicrophoneID(), QString());
    }

    // The ".monitor" entry is dropped, so index 2 is the internal microphone: the picker's index
    // maps past the dropped device to the right ID.
    void monitorsOfOutputsAreNoMicrophones()
    {
        SettingsFixture f;
        f.devices = {{u"alsa_input.usb-mic"_s, u"Desk Microphone"_s},
                     {u"alsa_output.pci-speakers.monitor"_s, u"Monitor of Built-in Speakers"_s},
                     {u"alsa_input.pci-mic"_s, u"internal microphone"_s}};
        auto page = f.makePage();
        show(*page, pageSize);
        QCOMPARE(f.pickerItems(*page), (QStringList{u"Auto-detect"_s, u"Desk Microphone"_s, u"internal microphone"_s}));
        choose(page->microphonePicker(), 2);
        QCOMPARE(f.rig.controller.preferredMicrophoneID(), u"alsa_input.pci-mic"_s);
    }

    void refillingTheControlsNeverWritesBack()
    {
        SettingsFixture f;
        f.devices = {{u"alsa_input.usb-mic"_s, u"Desk Microphone"_s}};
        f.rig.controller.setPreferredMicrophoneID(u"unplugged-mic"_s);
        f.rig.controller.setInteractionSoundsEnabled(true);
        QSignalSpy microphoneWrites(&f.rig.controller, &AppController::preferredMicrophoneIDChanged);
        QSignalSpy soundWrites(&f.rig.controller, &AppController::interactionSoundsEnabledChanged);
        auto page = f.makePage();
        show(*page, pageSize);
        page->loadOnAppear();
        // "unplugged-mic" is not in the list, so the picker shows no choice at -1 and leaves the
        // stored ID as it was, not rewriting it to Auto-detect.
        QCOMPARE(page->microphonePicker()->currentIndex(), -1);
        QCOMPARE(f.rig.controller.preferredMicrophoneID(), u"unplugged-mic"_s);
        QVERIFY(page->soundsToggle()->isChecked());
        QCOMPARE(microphoneWrites.size(), 0);
        QCOMPARE(soundWrites.size(), 0);

        // A change from elsewhere is shown, and still nothing is written.
        f.rig.controller.setInteractionSoundsEnabled(false);
        QVERIFY(!page->soundsToggle()->isChecked());
        // The one emission counted is the test's own write; the page wrote nothing back.
        QCOMPARE(soundWrites.size(), 1);
    }

    void togglesAndToneWriteTheController()
    {
        SettingsFixture f;
        auto page = f.makePage();
        show(*page, pageSize);
        QCOMPARE(page->tonePicker()->segments(), (QStringList{u"Casual"_s, u"Normal"_s, u"Formal"_s}));
        // The controller starts at Normal, the middle of the three segments.
        QCOMPARE(page->tonePicker()->currentIndex(), 1);
        // A click at the centre of segment 2 chooses Formal.
        QTest::mouseClick(page->tonePicker(), Qt::LeftButton, {}, page->tonePicker()->segmentRect(2).center());
        QCOMPARE(f.rig.controller.tone(), WritingTone::formal);

        QTest::mouseClick(page->muteToggle(), Qt::LeftButton);
        QVERIFY(f.rig.controller.muteWhenDictating());
        QTest::mouseClick(page->clipboardToggle(), Qt::LeftButton);
        QVERIFY(f.rig.controller.instructionsUseClipboard());
        QTest::mouseClick(page->soundsToggle(), Qt::LeftButton);
        // The starting value of sounds is not fixed here, so only agreement after the click is
        // checked.
        QCOMPARE(f.rig.controller.interactionSoundsEnabled(), page->soundsToggle()->isChecked());
    }

    void launchAtLoginFollowsTheDesktopsStatusOnAppear()
    {
        SettingsFixture f;
        f.rig.loginItem.setCurrentlyEnabled(true);
        f.rig.controller.setLaunchAtLogin(true);
        // Switched off in the desktop's own session settings meanwhile.
        f.rig.loginItem.setCurrentlyEnabled(false);
        auto page = f.makePage();
        show(*page, pageSize);
        QVERIFY(!page->launchToggle()->isChecked());
        QVERIFY(!f.rig.controller.launchAtLogin());
        // The page corrects the controller from the desktop's status without asking the login item
        // for any change.
        QCOMPARE(f.rig.loginItem.changeCount(), 0);
    }

    void aRefusedLoginItemPutsTheToggleBack()
    {
        SettingsFixture f;
        // Each change request to the login item now fails with this message.
        f.rig.loginItem.refuseWith(u"The session manager said no."_s);
        auto page = f.makePage();
        show(*page, pageSize);
        QTest::mouseClick(page->launchToggle(), Qt::LeftButton);
        // The refusal puts the box back, leaves the controller off and shows the message as a
        // failed phase.
        QVERIFY(!page->launchToggle()->isChecked());
        QVERIFY(!f.rig.controller.launchAtLogin());
        QCOMPARE(f.rig.controller.phase().kind(), DictationPhase::Kind::failed);
        QCOMPARE(f.rig.controller.phase().message(), u"The session manager said no."_s);
    }

    void refreshSyncStartsOneReloadAtATime()
    {
        SettingsFixture f;
        // Holds each reload open until settleNext ends it.
        f.store.hold(true);
        auto page = f.makePage();
        show(*page, pageSize);
        QTest::mouseClick(page->refreshButton(), Qt::LeftButton);
        QTest::mouseClick(page->refreshButton(), Qt::LeftButton);
        // The second click came while the first reload was still loading, so it started nothing.
        QCOMPARE(f.store.calls.count(u"reloadAll"_s), 1);
        QVERIFY(f.store.isLoading());
        f.store.settleNext();
        // The reload ends asynchronously, so this waits for it.
        QTRY_VERIFY(!f.store.isLoading());
        QTest::mouseClick(page->refreshButton(), Qt::LeftButton);
        QCOMPARE(f.store.calls.count(u"reloadAll"_s), 2);
    }

    void aFailedRefreshIsShownInTheBanner()
    {
        SettingsFixture f;
        f.store.hold(true);
        auto page = f.makePage();
        show(*page, pageSize);
        QVERIFY(page->errorBanner()->isHidden());
        page->refreshSync();
        // A message makes the held reload fail with that text.
        f.store.settleNext(u"The network connection was lost."_s);
        QTRY_VERIFY(page->errorBanner()->isVisible());
        // The true flag marks the message as an error.
        QCOMPARE(page->errorBanner()->message(), (FormMessage{u"The network connection was lost."_s, true}));
        saveGrab(grab(*page), u"settings-error"_s);
        // A new refresh clears it at once.
        page->refreshSync();
        // No wait is needed: the banner hides as the refresh starts.
        QVERIFY(page->errorBanner()->isHidden());
    }

    void logOutResetsTheStoreBeforeSigningOut()
    {
        SettingsFixture f;
        QStringList journal;
        f.signIn(journal);
        auto page = f.makePage();
        show(*page, pageSize);
        QCOMPARE(page->accountLabel()->text(), u"ada@example.com"_s);
        QTest::mouseClick(page->logOutButton(), Qt::LeftButton);
        // With no pending writes and no kept recordings, nothing is asked, and the store is reset
        // before the sign-out.
        QCOMPARE(journal, (QStringList{u"reset"_s, u"signOut"_s}));
        QVERIFY(!f.rig.auth.isSignedIn());
        QVERIFY(!page->accountLogOut()->question());
    }

    void theQuestionSaysWhatLoggingOutDeletes_data()
    {
        // The counts of pending notes, library edits and kept recordings, and the question they
        // should produce: one line per kind present, singular or plural.
        QTest::addColumn<int>("notes");
        QTest::addColumn<int>("libraryEdits");
        QTest::addColumn<int>("recordings");
        QTest::addColumn<QString>("text");
        QTest::newRow("one note") << 1 << 0 << 0 << u"1 note isn't saved yet."_s;
        QTest::newRow("two notes") << 2 << 0 << 0 << u"2 notes aren't saved yet."_s;
        QTest::newRow("one phrase or term") << 0 << 1 << 0 << u"1 phrase or dictionary change isn't saved yet."_s;
        QTest::newRow("two phrases or terms") << 0 << 2 << 0 << u"2 phrase or dictionary changes aren't saved yet."_s;
        QTest::newRow("one kept recording, with no write pending")
            << 0 << 0 << 1 << u"1 recording is kept on this computer."_s;
        QTest::newRow("two kept recordings, with no write pending")
            << 0 << 0 << 2 << u"2 recordings are kept on this computer."_s;
        QTest::newRow("a line for each kind, notes first")
            << 12 << 1 << 2
            << u"12 notes aren't saved yet.\n1 phrase or dictionary change isn't saved yet.\n2 recordings are kept on "
               "this computer."_s;
    }

    void theQuestionSaysWhatLoggingOutDeletes()
    {
        QFETCH(int, notes);
        QFETCH(int, libraryEdits);
        QFETCH(int, recordings);
        QFETCH(QString, text);
        SettingsFixture f;
        QStringList journal;
        f.signIn(journal);
        // Pending notes first, then library edits, as the data columns give them.
        f.store.setPendingWrites({notes, libraryEdits});
        f.keptRecordings = recordings;
        // A 1 ms wait runs out almost at once, so the question comes without the test waiting
        // long.
        f.logOutWriteWait = std::chrono::milliseconds(1);
        auto page = f.makePage();
        show(*page, pageSize);

        QTest::mouseClick(page->logOutButton(), Qt::LeftButton);

        // The question appears only after the write wait, hence the retrying check.
        QTRY_VERIFY(page->accountLogOut()->question());
        QMessageBox *question = page->accountLogOut()->question();
        QTRY_VERIFY(question->isVisible());
        QCOMPARE(question->text(), text);
        QCOMPARE(question->informativeText(), u"Logging out deletes them."_s);
        // Asked without a loop of its own: the test runs on while it is open.
        QCOMPARE(question->windowModality(), Qt::WindowModal);
        // Cancel is the default button, so pressing Return keeps the user signed in.
        QCOMPARE(question->standardButton(question->defaultButton()), QMessageBox::Cancel);
        QStringList choices;
        for (QAbstractButton *button : question->buttons())
            choices.append(button->text());
        QCOMPARE(choices.size(), 2);
        QVERIFY(choices.contains(u"Log Out"_s));
        // While the question is open, neither reset nor sign-out has happened.
        QVERIFY(journal.isEmpty());
        QVERIFY(f.rig.auth.isSignedIn());
        saveGrab(grab(*question), u"settings-log-out-question"_s);

        QTest::mouseClick(question->button(QMessageBox::Cancel), Qt::LeftButton);
        // Cancelling ends the log-out: the button comes back and nothing was deleted.
        QTRY_VERIFY(page->logOutButton()->isEnabled());
        QVERIFY(journal.isEmpty());
        QVERIFY(f.rig.auth.isSignedIn());
    }

    void aSecondClickWhileWritesAreWaitedForStartsNoSecondLogOut()
    {
        SettingsFixture f;
        QStringList journal;
        f.signIn(journal);
        f.store.setPendingWrites({1, 0});
        // Ten minutes, so the wait cannot run out during the test; only the writes arriving can
        // end it.
        f.logOutWriteWait = std::chrono::minutes(10);
        auto page = f.makePage();
        show(*page, pageSize);

        QTest::mouseClick(page->logOutButton(), Qt::LeftButton);
        // The button is off during the wait, and a direct call to logOut starts no second log-out
        // either.
        QVERIFY(!page->logOutButton()->isEnabled());
        page->logOut();
        QVERIFY(journal.isEmpty());
        QVERIFY(f.rig.auth.isSignedIn());

        // The write arrives: nothing is left to lose, and the log-out goes on at once.
        f.store.setPendingWrites({});
        // The log-out goes on asynchronously once the writes arrive, hence the retrying check.
        QTRY_VERIFY(!f.rig.auth.isSignedIn());
        QCOMPARE(journal, (QStringList{u"reset"_s, u"signOut"_s}));
        QVERIFY(!page->accountLogOut()->question());
        QVERIFY(page->logOutButton()->isEnabled());
    }

    // A missing e-mail and an empty one must read the same.
    void withoutAnEmailTheAccountReadsSignedIn_data()
    {
        QTest::addColumn<bool>("hasEmail");
        QTest::addColumn<QString>("email");
        QTest::newRow("the account gives no e-mail") << false << QString();
        QTest::newRow("the account's e-mail is empty") << true << u""_s;
    }

    void withoutAnEmailTheAccountReadsSignedIn()
    {
        QFETCH(bool, hasEmail);
        QFETCH(QString, email);
        SettingsFixture f;
        f.account.email = hasEmail ? std::optional(email) : std::nullopt;
        auto page = f.makePage();
        show(*page, pageSize);
        QCOMPARE(page->accountLabel()->text(), u"Signed in"_s);
    }

    // An earlier log-out that could be neither recorded nor finished: the account card
    // says so, whoever signed in since, until it is settled.
    void anUnfinishedLogOutIsShownUntilItIsSettled()
    {
        SettingsFixture f;
        f.account.email = u"grace@example.com"_s;
        f.rig.signIn();
        auto page = f.makePage();
        show(*page, pageSize);
        QVERIFY(page->signOutNotice()->isHidden());

        // The notice follows the auth's flag at once, with no retrying check, in both directions.
        f.rig.auth.setSignOutUnfinished(true);
        QVERIFY(page->signOutNotice()->isVisible());
        QCOMPARE(page->signOutNotice()->text(),
                 u"Tavi Voviz couldn't finish logging out: its settings can't be saved. It will keep trying."_s);
        saveGrab(grab(*page), u"settings-sign-out-unfinished"_s);

        f.rig.auth.setSignOutUnfinished(false);
        QVERIFY(page->signOutNotice()->isHidden());
    }

    void leavingWhileRecordingSwitchesBothShortcutsOn()
    {
        SettingsFixture f;
        auto page = f.makePage();
        show(*page, pageSize);
        // Starting to record a shortcut makes exactly one unregister call.
        page->instructionRow()->toggleRecording();
        QCOMPARE(f.hotKeys.calls, QStringList{u"unregister"_s});
        page->aboutToLeave();
        // Leaving mid-recording stops the recording and registers both shortcuts again in one
        // call.
        QCOMPARE(f.hotKeys.calls, (QStringList{u"unregister"_s, u"register 49:768 49:2304"_s}));
        QVERIFY(!page->instructionRow()->isRecording());
    }

    void theWholePage()
    {
        SettingsFixture f;
        f.devices = {{u"alsa_input.usb-mic"_s, u"Desk Microphone (USB Audio Class 2.0 device with a long name)"_s}};
        f.rig.controller.setPreferredMicrophoneID(u"alsa_input.usb-mic"_s);
        f.account.email = u"ada.lovelace@analytical-engine.example.com"_s;
        auto page = f.makePage();
        const QImage image = show(*page, pageSize);
        saveGrab(image, u"settings"_s);
        // Checks the picker keeps a width of 240 despite the long device name, and the tone picker
        // 260.
        QCOMPARE(page->microphonePicker()->width(), 240);
        QCOMPARE(page->tonePicker()->width(), 260);
    }
};

// Builds the test program's main for this class.
TAVI_SCREEN_TEST_MAIN(TestSettingsWorkspace)
#include "tst_settings_workspace.moc"
