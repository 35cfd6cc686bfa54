#include "Tavi_Ruved/account/AuthManager.h"
#include "Tavi_Ruved/screens/MainAppShell.h"
#include "Tavi_Ruved/screens/SettingsView.h"
#include "Tavi_Ruved/screens/controls/PrimaryButton.h"
#include "Tavi_Ruved/screens/services/AuthManagerAccount.h"
#include "Tavi_Ruved/screens/signin/IntroAuthView.h"
#include "Tavi_Ruved/screens/signin/ProviderButton.h"
#include "Tavi_Ruved/screens/signin/SignInScreen.h"
#include "Tavi_Ruved/screens/testsupport/ScreenTest.h"
#include "Tavi_Ruved/screens/testsupport/ScreensRig.h"
#include "testing/CoroTest.h"
#include "testing/identity/LoopbackIdentityPlatform.h"

#include <QLineEdit>
#include <QNetworkAccessManager>

using namespace tavi;
using namespace tavi::screens;
using namespace tavi::screens::testing;
using namespace Qt::StringLiterals;

namespace {

constexpr std::chrono::seconds signInTimeout{20};

// The window over a real account manager that signs in against the loopback identity platform.
struct SignInWindow {
    ScreensRig rig;
    tavi::testing::LoopbackIdentityPlatform platform;
    QNetworkAccessManager network;
    std::unique_ptr<AuthManager> auth;
    std::unique_ptr<AuthManagerAccount> account;

    SignInWindow()
    {
        const QUrl unused(u"http://127.0.0.1:9/"_s);
        AuthManager::Endpoints endpoints{{platform.identityUrl(), {}}, {platform.secureTokenUrl(), {}},
                                         {unused, {}}, {unused, {}},
                                         tavi::testing::LoopbackIdentityPlatform::kApiKey};
        auth = std::make_unique<AuthManager>(endpoints, &network, AuthManager::Options{});
        tavi::testing::runTask(auth->waitForStoredItems());
        account = std::make_unique<AuthManagerAccount>(*auth);
        rig.setPermissions(true, true);
    }
};

} // namespace

class TestSignInReachesShell : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { PrimaryButton::setAnimationsEnabled(false); }

    void signingInWithAPasswordShowsTheShell()
    {
        SignInWindow w;
        w.platform.addUser(u"ada@example.com"_s, u"s3cret pass"_s);
        SettingsView view(w.rig.controller, *w.auth, w.rig.permissions, &w.rig.updates,
                          {signInScreen(*w.account, w.rig.settings), {}});
        show(view, SettingsView::idealWindowSize);
        QCOMPARE(view.screen(), SettingsView::Screen::signIn);
        auto *signIn = qobject_cast<IntroAuthView *>(view.screenWidget());
        QVERIFY(signIn);

        QTest::keyClicks(signIn->emailField(), u" Ada@Example.com"_s);
        QTest::keyClicks(signIn->passwordField(), u"s3cret pass"_s);
        QTest::keyClick(signIn->passwordField(), Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(view.screen(), SettingsView::Screen::shell,
                                  std::chrono::milliseconds(signInTimeout).count());
        QVERIFY(qobject_cast<MainAppShell *>(view.screenWidget()));
        QCOMPARE(w.auth->currentEmail(), std::optional(u"ada@example.com"_s));
        w.auth->signOut();
    }

    void aRefusedPasswordStaysOnTheScreenWithTheServicesText()
    {
        SignInWindow w;
        w.platform.addUser(u"ada@example.com"_s, u"s3cret pass"_s);
        SettingsView view(w.rig.controller, *w.auth, w.rig.permissions, &w.rig.updates,
                          {signInScreen(*w.account, w.rig.settings), {}});
        show(view, SettingsView::idealWindowSize);
        auto *signIn = qobject_cast<IntroAuthView *>(view.screenWidget());
        QTest::keyClicks(signIn->emailField(), u"ada@example.com"_s);
        QTest::keyClicks(signIn->passwordField(), u"wrong password"_s);
        QTest::mouseClick(signIn->submitButton(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!signIn->isWorking(), std::chrono::milliseconds(signInTimeout).count());
        QVERIFY(signIn->message());
        QVERIFY(signIn->message()->isError);
        QVERIFY(!signIn->message()->text.isEmpty());
        QCOMPARE(view.screen(), SettingsView::Screen::signIn);
    }

    void googleIsNotAvailableYet()
    {
        SignInWindow w;
        IntroAuthView view(*w.account, w.rig.settings);
        show(view, SettingsView::idealWindowSize);
        QTest::mouseClick(view.googleButton(), Qt::LeftButton);
        QTRY_VERIFY(!view.isWorking());
        QCOMPARE(view.message(), std::optional(FormMessage{AuthManagerAccount::googleUnavailableMessage(), true}));
    }
};

TAVI_SCREEN_TEST_MAIN(TestSignInReachesShell)
#include "tst_sign_in_reaches_shell.moc"
