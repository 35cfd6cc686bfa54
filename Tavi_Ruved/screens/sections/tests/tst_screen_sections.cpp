/*
 * Builds the signed-in main shell over an in-memory store, account and spy hot-key service. The
 * tests check that each section gets its page, and that a shortcut recording on the settings page
 * is undone when that page goes away. They also check that logging out clears the store before
 * signing out and returns the window to sign-in. ShellFixture builds the shell from the section
 * factory of screenBuilders alone, and recordingSettings puts the settings page into recording.
 */
#include "Tavi_Ruved/screens/MainAppShell.h"
#include "Tavi_Ruved/screens/SectionPlaceholder.h"
#include "Tavi_Ruved/screens/SettingsView.h"
#include "Tavi_Ruved/screens/ShellState.h"
#include "Tavi_Ruved/screens/controls/PrimaryButton.h"
#include "Tavi_Ruved/screens/dashboard/DashboardView.h"
#include "Tavi_Ruved/screens/library/LibraryWorkspace.h"
#include "Tavi_Ruved/screens/services/fake/SpyRecorderHotKeys.h"
#include "Tavi_Ruved/screens/recorder/ShortcutRecorderRow.h"
#include "Tavi_Ruved/screens/sections/ScreenServices.h"
#include "Tavi_Ruved/screens/services/fake/FakeAccountActions.h"
#include "Tavi_Ruved/screens/services/fake/FakeScreensStore.h"
#include "Tavi_Ruved/screens/settings/AccountLogOut.h"
#include "Tavi_Ruved/screens/settings/AppSettingsWorkspace.h"
#include "Tavi_Ruved/screens/signin/IntroAuthView.h"
#include "Tavi_Ruved/screens/testsupport/ScreenTest.h"
#include "Tavi_Ruved/testsupport/ScreensRig.h"

#include <QPushButton>

using namespace tavi;
using namespace tavi::screens;
using namespace tavi::screens::testing;
using namespace Qt::StringLiterals;

namespace {

// The signed-in shell with the window's real pages over in-memory services.
struct ShellFixture {
    ScreensRig rig;
    FakeScreensStore store;
    FakeAccountActions account;
    // Declared after store, account and rig, so all three exist before it takes references to
    // them.
    AccountLogOut logOut{store, account, rig.auth};
    SpyRecorderHotKeys hotKeys;
    std::unique_ptr<MainAppShell> shell;

    ShellFixture()
    {
        rig.signIn();
        // Arguments are positional: microphones, now and notes are left empty, and notes falls
        // back to the placeholder page; beep is a no-op, so refusals make no sound.
        const ScreenServices services{store, account, logOut, hotKeys, rig.loginItem, rig.settings, {}, [] {}, {}, {}};
        shell =
            std::make_unique<MainAppShell>(rig.controller, rig.auth, &rig.updates, screenBuilders(services).sections);
        show(*shell, {1060, 720});
    }

    // Returns null if the settings page isn't current after selecting it, so the caller's QVERIFY
    // fails instead of this code crashing.
    AppSettingsWorkspace *recordingSettings()
    {
        shell->state().setSelection(AppSection::settings);
        auto *settings = qobject_cast<AppSettingsWorkspace *>(shell->currentScreen());
        if (settings)
            settings->dictationRow()->toggleRecording();
        return settings;
    }
};

// The register entry the spy logs when both shortcuts go back on with the values the rig starts
// with.
const QString registeredDefaults = u"register 49:768 49:2304"_s;

} // namespace

class TestScreenSections : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { PrimaryButton::setAnimationsEnabled(false); }

    void eachSectionGetsItsPage()
    {
        ShellFixture f;
        QVERIFY(qobject_cast<DashboardView *>(f.shell->currentScreen()));
        f.shell->state().setSelection(AppSection::library);
        QVERIFY(qobject_cast<LibraryWorkspace *>(f.shell->currentScreen()));
        f.shell->state().setSelection(AppSection::settings);
        QVERIFY(qobject_cast<AppSettingsWorkspace *>(f.shell->currentScreen()));
        f.shell->state().setSelection(AppSection::notes);
        QVERIFY(qobject_cast<SectionPlaceholder *>(f.shell->currentScreen()));
    }

    void changingSectionsWhileRecordingSwitchesTheShortcutsBackOn()
    {
        ShellFixture f;
        QVERIFY(f.recordingSettings());
        QCOMPARE(f.hotKeys.calls, QStringList{u"unregister"_s});
        // Leaving the settings section ends recording, and the spy logs the register that turns
        // the shortcuts back on.
        f.shell->state().setSelection(AppSection::dashboard);
        QCOMPARE(f.hotKeys.calls, (QStringList{u"unregister"_s, registeredDefaults}));
    }

    void hidingTheWindowWhileRecordingSwitchesTheShortcutsBackOn()
    {
        ShellFixture f;
        QVERIFY(f.recordingSettings());
        f.shell->hide();
        QCOMPARE(f.hotKeys.calls, (QStringList{u"unregister"_s, registeredDefaults}));
    }

    void closingTheShellWhileRecordingSwitchesTheShortcutsBackOn()
    {
        ShellFixture f;
        QVERIFY(f.recordingSettings());
        // Destroying the shell tears down the recording page, which re-registers the shortcuts on
        // its way out.
        f.shell.reset();
        QCOMPARE(f.hotKeys.calls, (QStringList{u"unregister"_s, registeredDefaults}));
    }

    void logOutClearsTheStoreThenReturnsTheWindowToSignIn()
    {
        ScreensRig rig;
        FakeScreensStore store;
        FakeAccountActions account;
        AccountLogOut logOut{store, account, rig.auth};
        SpyRecorderHotKeys hotKeys;
        // Store and account write to one shared journal in call order, so the test can see reset
        // come before signOut.
        QStringList journal;
        store.journal = &journal;
        account.journal = &journal;
        // The fake's sign-out signs the rig out, which is what moves the view back to sign-in.
        account.onSignOut = [&] { rig.signOut(); };
        rig.setPermissions(true, true);
        rig.signIn();
        // With transitions off the screen change needs no animation, though QTRY_COMPARE still
        // polls for it.
        SettingsView::setTransitionsEnabled(false);
        SettingsView view(
            rig.controller, rig.auth, rig.permissions, &rig.updates,
            screenBuilders({store, account, logOut, hotKeys, rig.loginItem, rig.settings, {}, [] {}, {}, {}}));
        show(view, SettingsView::idealWindowSize);
        auto *shell = qobject_cast<MainAppShell *>(view.screenWidget());
        QVERIFY(shell);
        shell->state().setSelection(AppSection::settings);
        auto *settings = qobject_cast<AppSettingsWorkspace *>(shell->currentScreen());
        QVERIFY(settings);
        QTest::mouseClick(settings->logOutButton(), Qt::LeftButton);
        // Only the first two entries are checked, so later entries don't affect the result.
        QCOMPARE(journal.mid(0, 2), (QStringList{u"reset"_s, u"signOut"_s}));
        QTRY_COMPARE(view.screen(), SettingsView::Screen::signIn);
        QVERIFY(qobject_cast<IntroAuthView *>(view.screenWidget()));
    }
};

TAVI_SCREEN_TEST_MAIN(TestScreenSections)
#include "tst_screen_sections.moc"
