// The main window as the app builds it: the real sign-in page over the account side,
// a password sign-in against the loopback identity platform, then the shell with the
// user's dashboard read from the loopback document database.

#include "AccountRig.h"

#include "Tavi_Ruved/app/MainWindowScreens.h"
#include "Tavi_Ruved/screens/MainAppShell.h"
#include "Tavi_Ruved/screens/SettingsView.h"
#include "Tavi_Ruved/screens/controls/PrimaryButton.h"
#include "Tavi_Ruved/screens/dashboard/DashboardView.h"
#include "Tavi_Ruved/screens/signin/IntroAuthView.h"
#include "Tavi_Ruved/screens/testsupport/ScreenTest.h"
#include "Tavi_Ruved/testsupport/ScreensRig.h"
#include "testing/firestore/LoopbackFirestore.h"

#include <QLineEdit>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace tavi;
using namespace tavi::screens;

namespace {

// The sign-in goes through the loopback identity platform; it is converted to 20000 ms for
// QTRY_COMPARE_WITH_TIMEOUT.
constexpr std::chrono::seconds signInTimeout{20};

} // namespace

class TestMainWindowScreens : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs before every test so that button animations cannot delay or reorder the screen changes
    // being waited on.
    void initTestCase() { PrimaryButton::setAnimationsEnabled(false); }

    void aPasswordSignInOnTheRealPageReachesTheDashboard()
    {
        screens::testing::ScreensRig rig;
        rig.setPermissions(true, true);
        tavi::testing::LoopbackFirestore documents;
        tavi::testing::LoopbackAccount account(documents.url(), tavi::testing::LoopbackFirestore::kProject);
        // The seeded wordCount of 7 is checked after sign-in through the store's stats, which
        // shows the data was read from the loopback document database.
        account.addUser(u"ada@example.com"_s, {{u"wordCount"_s, FirestoreValue::integerValue(7)}});
        // The final entry lists no microphones. The builders it hands to SettingsView produce the
        // real sign-in page and shell.
        MainWindowScreens windowScreens({account.services, rig.dictationShortcut, rig.instructionShortcut,
                                         rig.loginItem, rig.settings, [] { return QList<AudioInputDevice>(); }});
        SettingsView view(rig.controller, account.auth, rig.permissions, &rig.updates, windowScreens.builders());
        screens::testing::show(view, SettingsView::idealWindowSize);

        QCOMPARE(view.screen(), SettingsView::Screen::signIn);
        auto *signIn = qobject_cast<IntroAuthView *>(view.screenWidget());
        QVERIFY(signIn);
        QTest::keyClicks(signIn->emailField(), u"ada@example.com"_s);
        QTest::keyClicks(signIn->passwordField(), tavi::testing::LoopbackAccount::kPassword);
        // Pressing Return in the password field submits the form, so no button click is needed.
        QTest::keyClick(signIn->passwordField(), Qt::Key_Return);

        QTRY_COMPARE_WITH_TIMEOUT(view.screen(), SettingsView::Screen::shell,
                                  std::chrono::milliseconds(signInTimeout).count());
        auto *shell = qobject_cast<MainAppShell *>(view.screenWidget());
        QVERIFY(shell);
        QVERIFY(qobject_cast<DashboardView *>(shell->currentScreen()));
        QCOMPARE(account.store.stats().wordCount, 7);
        // A sign-out through auth alone must return the view to the sign-in page.
        account.auth.signOut();
        QTRY_COMPARE(view.screen(), SettingsView::Screen::signIn);
    }
};

TAVI_SCREEN_TEST_MAIN(TestMainWindowScreens)
#include "tst_main_window_screens.moc"
