/*
 * End-to-end tests of the sign-in screen against loopback fakes. SignInWindow wires a real
 * AuthManager to a loopback identity platform. GooglePeers, when given, adds a fake Google
 * provider, an in-memory keychain and a browser whose callbacks go to the sign-in coordinator.
 * Google tests build the peers first, because the window's options take their coordinator. Each
 * test then either drives a whole SettingsView and waits for it to switch to the shell, or drives
 * a lone IntroAuthView and checks its message and working flag. Tests that install a Google
 * sign-out handler clear it before the local handler goes away.
 */
#include "Tavi_Ruved/account/AuthManager.h"
#include "Tavi_Ruved/account/CoordinatorGoogleSignOut.h"
#include "Tavi_Ruved/app/AuthManagerAccount.h"
#include "Tavi_Ruved/screens/MainAppShell.h"
#include "Tavi_Ruved/screens/SettingsView.h"
#include "Tavi_Ruved/screens/controls/PrimaryButton.h"
#include "Tavi_Ruved/screens/signin/IntroAuthView.h"
#include "Tavi_Ruved/screens/signin/ProviderButton.h"
#include "Tavi_Ruved/screens/signin/SignInScreen.h"
#include "Tavi_Ruved/screens/testsupport/ScreenTest.h"
#include "Tavi_Ruved/testsupport/ScreensRig.h"
#include "KVSOdavu/KVSKeychainStore.h"
#include "KVSOdavu/KeychainWrapper.h"
#include "Odavu/ODRExternalUserAgentMac.h"
#include "RiziriRuriDe/RRDBundleInfo.h"
#include "RiziriRuriDe/RRDSignIn.h"
#include "RiziriRuriDe/RRDSignInPreferences.h"
#include "testing/CoroTest.h"
#include "testing/FakeGoogleProvider.h"
#include "testing/FollowingBrowser.h"
#include "testing/InMemoryKeychainBackend.h"
#include "testing/identity/LoopbackIdentityPlatform.h"

#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QSettings>
#include <QTemporaryDir>

using namespace tavi;
using namespace tavi::screens;
using namespace tavi::screens::testing;
using namespace Qt::StringLiterals;

namespace {

// Bound for each QTRY wait that spans real loopback round trips. The QTRY macros take
// milliseconds, hence the conversions below.
constexpr std::chrono::seconds signInTimeout{20};
// The same client value goes to the fake provider, the bundle info and the AuthManager endpoints,
// so all three agree.
const QString kGoogleClient = u"123-abc.apps.googleusercontent.com"_s;
const QString kGoogleScheme = u"com.googleusercontent.apps.123-abc"_s;

// The Google road's peers: the provider on loopback, a browser that follows it, and
// a coordinator keeping its session in memory.
struct GooglePeers {
    tavi::testing::FakeGoogleProvider provider{kGoogleClient};
    std::shared_ptr<tavi::testing::InMemoryKeychainBackend> keychain =
        std::make_shared<tavi::testing::InMemoryKeychainBackend>();
    std::shared_ptr<tavi::testing::FollowingBrowser> browser = std::make_shared<tavi::testing::FollowingBrowser>();
    QTemporaryDir dir;
    std::unique_ptr<RRDSignIn> coordinator;

    explicit GooglePeers(bool declareScheme = true)
    {
        // These setters change process-wide state. The destructor resets each of them so later
        // tests start clean. The backend is set before the keychain store is created.
        KeychainWrapper::setDefaultBackend(keychain);
        // All three server slots point at the one fake provider.
        RRDSignInPreferences::setServers({provider.url(), provider.url(), provider.url()});
        QVariantMap bundle{{RRDBundleInfo::clientIDKey, kGoogleClient}};
        // With declareScheme false the bundle has no URL types. That is the case the data-driven
        // test expects to fail with the "isn't registered" message.
        if (declareScheme)
            bundle.insert(RRDBundleInfo::urlTypesKey,
                          QVariantList{QVariantMap{{RRDBundleInfo::urlSchemesKey, QStringList{kGoogleScheme}}}});
        RRDBundleInfo::setCurrent(bundle);
        // The settings file lives in the peers' temporary directory and is shared by the migration
        // and the coordinator.
        auto settings = std::make_shared<QSettings>(dir.filePath(u"settings.ini"_s), QSettings::IniFormat);
        auto store = std::make_shared<KVSKeychainStore>(RRDSignIn::keychainItemName);
        coordinator =
            std::make_unique<RRDSignIn>(store, std::make_shared<RRDAuthStateMigration>(store, settings), settings);
        coordinator->setUserAgentFactory(
            [b = browser](QWidget *window) { return std::make_shared<ODRExternalUserAgentMac>(window, false, b); });
        // What the app's single-instance channel does with a callback URL.
        browser->deliver = [c = coordinator.get()](const QUrl &url) { return c->handleURL(url); };
    }
    ~GooglePeers()
    {
        KeychainWrapper::setDefaultBackend(nullptr);
        RRDBundleInfo::resetToBuiltIn();
        RRDSignInPreferences::setServers({});
    }
};

// The window over a real account manager that signs in against the loopback identity platform.
struct SignInWindow {
    ScreensRig rig;
    tavi::testing::LoopbackIdentityPlatform platform;
    QNetworkAccessManager network;
    std::unique_ptr<AuthManager> auth;
    std::unique_ptr<AuthManagerAccount> account;

    explicit SignInWindow(GooglePeers *google = nullptr, std::function<QWidget *()> window = {})
    {
        // Only the identity and secure-token endpoints lead to the loopback platform; the other
        // two get the unused loopback address.
        const QUrl unused(u"http://127.0.0.1:9/"_s);
        AuthManager::Endpoints endpoints{{platform.identityUrl(), {}},
                                         {platform.secureTokenUrl(), {}},
                                         {unused, {}},
                                         {unused, {}},
                                         tavi::testing::LoopbackIdentityPlatform::kApiKey,
                                         kGoogleClient};
        AuthManager::Options options;
        options.googleSignIn = google ? google->coordinator.get() : nullptr;
        // The window is supplied as a function called later, which lets tests construct the view
        // after this struct and hand it out once it exists.
        options.presentingWindow = std::move(window);
        auth = std::make_unique<AuthManager>(endpoints, &network, options);
        // Runs the manager's stored-item load to completion before the account or any screen
        // observes the manager.
        tavi::testing::runTask(auth->waitForStoredItems());
        account = std::make_unique<AuthManagerAccount>(*auth);
        rig.setPermissions(true, true);
    }
};

} // namespace

class TestSignInReachesShell : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Set once for the whole case, before any test, so no button animation has to finish first.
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

        // The leading space and capitals must be normalised away, since the check below expects
        // exactly the lowercase address. The Return key alone submits the form.
        QTest::keyClicks(signIn->emailField(), u" Ada@Example.com"_s);
        QTest::keyClicks(signIn->passwordField(), u"s3cret pass"_s);
        QTest::keyClick(signIn->passwordField(), Qt::Key_Return);
        // The test does not switch screens itself; it only waits for the view to replace the
        // sign-in screen once a session exists.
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
        // The wait is on the working flag rather than the screen, because a refusal leaves the
        // screen unchanged. Only once work has ended is the message final.
        QTRY_VERIFY_WITH_TIMEOUT(!signIn->isWorking(), std::chrono::milliseconds(signInTimeout).count());
        QVERIFY(signIn->message());
        QVERIFY(signIn->message()->isError);
        // The text is whatever the service answered, so only its presence is checked.
        QVERIFY(!signIn->message()->text.isEmpty());
        QCOMPARE(view.screen(), SettingsView::Screen::signIn);
    }

    void continueWithGoogleShowsTheShell()
    {
        GooglePeers google;
        std::unique_ptr<SettingsView> view;
        // view is declared before w so the window function can capture it. The function returns a
        // usable pointer only after the next line fills view.
        SignInWindow w(&google, [&]() -> QWidget * { return view.get(); });
        view = std::make_unique<SettingsView>(w.rig.controller, *w.auth, w.rig.permissions, &w.rig.updates,
                                              SettingsView::Builders{signInScreen(*w.account, w.rig.settings), {}});
        show(*view, SettingsView::idealWindowSize);
        auto *signIn = qobject_cast<IntroAuthView *>(view->screenWidget());
        QVERIFY(signIn);
        QTest::mouseClick(signIn->googleButton(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(view->screen(), SettingsView::Screen::shell,
                                  std::chrono::milliseconds(signInTimeout).count());
        // The address is the identity service's answer, from the provider's token.
        QCOMPARE(w.auth->currentEmail(), std::optional(u"ada@example.test"_s));
        QCOMPARE(w.platform.googleSignIns.size(), 1);
        const auto form = w.platform.googleSignIns.first();
        QCOMPARE(form.value(u"access_token"_s), google.provider.lastAccessToken()); // '+', '&' and '=' intact
        // The IdP request must carry the provider's id token first, then the provider id and
        // access token, and must use AuthManager::idpRequestUri.
        const auto post = w.platform.identityRequests(u"signInWithIdp"_s).first().json().object();
        QVERIFY(post.value("postBody"_L1).toString().startsWith(u"id_token="_s));
        QVERIFY(post.value("postBody"_L1).toString().contains(u"&providerId=google.com&access_token="_s));
        QCOMPARE(post.value("requestUri"_L1).toString(), AuthManager::idpRequestUri);

        // Signing out also forgets the Google session.
        CoordinatorGoogleSignOut googleSignOut(google.coordinator.get());
        // The handler is a local object, so it is cleared before the test returns.
        w.auth->setGoogleSignOut(&googleSignOut);
        QVERIFY(google.coordinator->currentUser());
        w.auth->signOut();
        QVERIFY(!google.coordinator->currentUser());
        QTRY_VERIFY(google.keychain->snapshot().isEmpty()); // removed off the window thread
        w.auth->setGoogleSignOut(nullptr);
    }

    void aCancelledGoogleSignInStaysQuiet()
    {
        GooglePeers google;
        // abandon stops the browser from following the opened URL, so the sign-in stays pending
        // until the test acts.
        google.browser->abandon = true;
        std::unique_ptr<IntroAuthView> view;
        SignInWindow w(&google, [&]() -> QWidget * { return view.get(); });
        // A lone view with no SettingsView around it, so only the view's own state can be checked.
        view = std::make_unique<IntroAuthView>(*w.account, w.rig.settings);
        show(*view, SettingsView::idealWindowSize);
        QTest::mouseClick(view->googleButton(), Qt::LeftButton);
        QTRY_VERIFY(google.coordinator->signInInProgress());
        google.coordinator->cancelSignIn();
        // Cancelling must end the work without leaving any banner message or session.
        QTRY_VERIFY(!view->isWorking());
        QCOMPARE(view->message(), std::nullopt);
        QVERIFY(!w.auth->session());
    }

    // The app's log out while the browser tab is open: the tab finished afterwards
    // leaves no Google session behind.
    void aLogOutDuringAGoogleSignInKeepsNothingItBrings()
    {
        GooglePeers google;
        google.browser->abandon = true;
        std::unique_ptr<IntroAuthView> view;
        SignInWindow w(&google, [&]() -> QWidget * { return view.get(); });
        CoordinatorGoogleSignOut googleSignOut(google.coordinator.get());
        // The handler is installed before the click, so the sign-out below reaches the pending
        // coordinator.
        w.auth->setGoogleSignOut(&googleSignOut);
        view = std::make_unique<IntroAuthView>(*w.account, w.rig.settings);
        show(*view, SettingsView::idealWindowSize);
        QTest::mouseClick(view->googleButton(), Qt::LeftButton);
        QTRY_VERIFY(google.coordinator->signInInProgress());
        w.auth->signOut();
        QTRY_VERIFY(!view->isWorking());
        QVERIFY(!google.coordinator->signInInProgress());

        std::optional<bool> taken;
        // Replaced to record what the coordinator answers for the late callback.
        google.browser->deliver = [&](const QUrl &url) {
            taken = google.coordinator->handleURL(url);
            return *taken;
        };
        // Finishes the first opened tab after the log out, as a user would.
        google.browser->follow(google.browser->openedURLs.first());
        QTRY_VERIFY(taken.has_value());
        // The coordinator refuses the callback, so no token is fetched and neither a Google user
        // nor a session appears.
        QVERIFY(!*taken);
        QCOMPARE(google.provider.tokenRequests, 0);
        QVERIFY(!google.coordinator->currentUser());
        QVERIFY(!w.auth->session());
        w.auth->setGoogleSignOut(nullptr);
    }

    void aGoogleAnswerWithoutAnIdTokenIsRefused()
    {
        GooglePeers google;
        // The fake provider answers the token request without an id token.
        google.provider.omitIdToken = true;
        std::unique_ptr<IntroAuthView> view;
        SignInWindow w(&google, [&]() -> QWidget * { return view.get(); });
        view = std::make_unique<IntroAuthView>(*w.account, w.rig.settings);
        show(*view, SettingsView::idealWindowSize);
        QTest::mouseClick(view->googleButton(), Qt::LeftButton);
        // Both conditions are awaited together, because the view can go idle only after the single
        // token request.
        QTRY_VERIFY_WITH_TIMEOUT(google.provider.tokenRequests == 1 && !view->isWorking(),
                                 std::chrono::milliseconds(signInTimeout).count());
        QCOMPARE(view->message(), std::optional(FormMessage{u"Google did not return a valid identity token."_s, true}));
        // The refusal happens before any request reaches the identity platform.
        QVERIFY(w.platform.googleSignIns.isEmpty());
        QVERIFY(!w.auth->session());
    }

    void aGoogleSignInThatCannotStartShowsWhy_data()
    {
        QTest::addColumn<bool>("declareScheme");
        QTest::addColumn<bool>("hasWindow");
        QTest::addColumn<QString>("message");
        // Each row pairs a start-up failure with the exact error text the screen must show.
        QTest::newRow("an undeclared callback scheme") << false << true
                                                       << u"Google sign-in can't finish: Tavi Voviz isn't registered "
                                                          u"to open its sign-in links. Start it once with "
                                                          u"scripts/run, which registers it."_s;
        QTest::newRow("no window to show it over") << true << false << u"Couldn't open Google sign-in. Try again."_s;
    }

    void aGoogleSignInThatCannotStartShowsWhy()
    {
        QFETCH(bool, declareScheme);
        QFETCH(bool, hasWindow);
        QFETCH(QString, message);
        GooglePeers google(declareScheme);
        std::unique_ptr<IntroAuthView> view;
        // With hasWindow false the window function returns null, leaving nothing to present the
        // browser over.
        SignInWindow w(&google, [&]() -> QWidget * { return hasWindow ? view.get() : nullptr; });
        view = std::make_unique<IntroAuthView>(*w.account, w.rig.settings);
        show(*view, SettingsView::idealWindowSize);
        QTest::mouseClick(view->googleButton(), Qt::LeftButton);
        QTRY_VERIFY(!view->isWorking());
        QCOMPARE(view->message(), std::optional(FormMessage{message, true}));
        // In both rows the browser is never opened; the failure is found before anything is shown.
        QCOMPARE(google.browser->opened, 0);
    }
};

TAVI_SCREEN_TEST_MAIN(TestSignInReachesShell)
#include "tst_sign_in_reaches_shell.moc"
