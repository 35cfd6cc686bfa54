// The coordinator against an independent OpenID Provider: a real code exchange with
// PKCE and a real ID token, the profile read from userinfo with a bearer header, a
// silent restore by a new coordinator, and a denial.
#include "KVSOdavu/KeychainWrapper.h"
#include "Odavu/ODRExternalUserAgentMac.h"
#include "Odavu/ODRURLSessionProvider.h"
#include "RiziriRuriDe/RRDBundleInfo.h"
#include "RiziriRuriDe/RRDSignIn.h"
#include "RiziriRuriDe/RRDSignInPreferences.h"
#include "testing/InMemoryKeychainBackend.h"
#include "testing/OidcTestProvider.h"
#include "testing/RecordingBrowser.h"
#include "testing/Wait.h"

#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

using tavi::Error;
using tavi::testing::RecordingBrowser;
using tavi::testing::waitUntil;

namespace {
// Registered with the provider; its reversed scheme is the registered redirect's.
const QString kClient = QStringLiteral("abc.def.ghi");
// Passed to follow as the stop test, so the headless user halts at the first URL in the app's own
// scheme; initTestCase also registers it as the app's URL scheme.
const QString kScheme = QStringLiteral("ghi.def.abc");
} // namespace

// One provider, keychain backend, browser and settings directory are shared by every test slot, so
// keychain state written in one slot is still there for the next.
class TestRrdSignInOidcProvider : public QObject {
    Q_OBJECT

    tavi::testing::OidcTestProvider m_provider;
    // Installed as KeychainWrapper's default backend in initTestCase, so every coordinator built
    // by launch reads and writes the same in-memory items.
    std::shared_ptr<tavi::testing::InMemoryKeychainBackend> m_keychain =
        std::make_shared<tavi::testing::InMemoryKeychainBackend>();
    // Captured by each coordinator's user agent factory; the tests read the URLs it recorded in
    // opened to drive the sign-in page.
    std::shared_ptr<RecordingBrowser> m_browser = std::make_shared<RecordingBrowser>();
    // Holds s.ini; each launch opens the same file, so a second coordinator sees the first one's
    // settings.
    QTemporaryDir m_dir;

    // Builds a coordinator over the fixed keychain item and the shared settings file, with the
    // migration using the same store and settings. Calling it twice in one test stands in for an
    // app restart, because nothing is kept between the two coordinators except the keychain and
    // s.ini.
    std::unique_ptr<RRDSignIn> launch()
    {
        auto settings = std::make_shared<QSettings>(m_dir.filePath(QStringLiteral("s.ini")), QSettings::IniFormat);
        auto store = std::make_shared<KVSKeychainStore>(RRDSignIn::keychainItemName);
        auto signIn =
            std::make_unique<RRDSignIn>(store, std::make_shared<RRDAuthStateMigration>(store, settings), settings);
        signIn->setUserAgentFactory(
            [b = m_browser](QWidget *window) { return std::make_shared<ODRExternalUserAgentMac>(window, false, b); });
        return signIn;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // start reports failure as a non-empty message; any failure ends the whole case before the
        // other globals are set.
        const QString failure = m_provider.start(QStringLiteral(ODAVU_OIDC_DIR));
        if (!failure.isEmpty())
            QFAIL(qPrintable(failure));
        ODRURLSessionProvider::setSession(std::make_shared<ODRHTTPSession>());
        KeychainWrapper::setDefaultBackend(m_keychain);
        // The same issuer fills all three entries, so each one points at the test provider.
        RRDSignInPreferences::setServers({m_provider.issuer(), m_provider.issuer(), m_provider.issuer()});
        RRDBundleInfo::setCurrent({{RRDBundleInfo::clientIDKey, kClient},
                                   {RRDBundleInfo::urlTypesKey,
                                    QVariantList{QVariantMap{{RRDBundleInfo::urlSchemesKey, QStringList{kScheme}}}}}});
    }

    // Undoes the backend installed in initTestCase.
    void cleanupTestCase() { KeychainWrapper::setDefaultBackend(nullptr); }

    void signsInAndRestoresAgainstTheProvider()
    {
        QWidget window;
        auto signIn = launch();
        std::shared_ptr<RRDSignInResult> result;
        std::optional<Error> error;
        int calls = 0;
        // The first std::nullopt is the argument the denial test sets to "deny". The completion
        // counts its calls so the wait can check that it ran exactly once.
        signIn->signInWithPresentingWindow(&window, std::nullopt, {QStringLiteral("openid")}, std::nullopt,
                                           [&](auto r, auto e) {
                                               result = r;
                                               error = e;
                                               ++calls;
                                           });
        // Exactly one URL, the authorization request, must reach the browser before the page is
        // driven.
        QCOMPARE(m_browser->opened.size(), 1);
        tavi::testing::HeadlessBrowser user;
        // An empty URL means the scheme never appeared; the failure message then shows the first
        // 300 bytes of the last page.
        const QUrl redirect =
            user.follow(m_browser->opened.last(), [](const QUrl &url) { return url.scheme() == kScheme; });
        QVERIFY2(!redirect.isEmpty(), user.lastBody.left(300).constData());
        // true means the coordinator accepted the redirect. The code exchange runs asynchronously,
        // so completion is awaited with the exchange timeout.
        QVERIFY(signIn->handleURL(redirect));
        QVERIFY(waitUntil([&] { return calls == 1; }, tavi::testing::HeadlessBrowser::kExchangeTimeout));
        QVERIFY2(!error, qPrintable(error ? error->localizedDescription() : QString()));
        const auto signedIn = result->user();
        QCOMPARE(signedIn->userID(), std::optional<QString>(QStringLiteral("user1")));
        // A refresh token must be present and non-empty, since the restore below starts from what
        // was stored.
        QVERIFY(signedIn->refreshToken() && !signedIn->refreshToken()->tokenString().isEmpty());
        // The provider answers userinfo only for a valid bearer token.
        QCOMPARE(signedIn->profile()->givenName(), std::optional<QString>(QStringLiteral("Test")));

        // A new coordinator restores what the first one stored.
        auto restarted = launch();
        std::shared_ptr<RRDGoogleUser> restored;
        // The counter and error are reused, so both are reset before the second coordinator
        // reports.
        calls = 0;
        restarted->restorePreviousSignInWithCompletion([&](auto u, auto e) {
            restored = u;
            error = e;
            ++calls;
        });
        QVERIFY(waitUntil([&] { return calls == 1; }, tavi::testing::HeadlessBrowser::kExchangeTimeout));
        QVERIFY2(!error, qPrintable(error ? error->localizedDescription() : QString()));
        // The restored user must be the same subject as the one that signed in.
        QCOMPARE(restored->userID(), std::optional<QString>(QStringLiteral("user1")));
    }

    // "deny" makes the provider refuse, and the redirect then carries an error instead of a code.
    void aDenialAnswersWithTheCancelCode()
    {
        QWidget window;
        auto signIn = launch();
        std::optional<Error> error;
        int calls = 0;
        signIn->signInWithPresentingWindow(&window, QStringLiteral("deny"), {QStringLiteral("openid")}, std::nullopt,
                                           [&](auto, auto e) {
                                               error = e;
                                               ++calls;
                                           });
        tavi::testing::HeadlessBrowser user;
        const QUrl redirect =
            user.follow(m_browser->opened.last(), [](const QUrl &url) { return url.scheme() == kScheme; });
        QVERIFY(signIn->handleURL(redirect));
        QVERIFY(waitUntil([&] { return calls == 1; }, tavi::testing::HeadlessBrowser::kExchangeTimeout));
        // The provider's access_denied surfaces as kCanceled, with the provider's error string as
        // the description.
        QCOMPARE(error->code, RRDSignIn::kCanceled);
        QCOMPARE(error->localizedDescription(), QStringLiteral("access_denied"));
    }
};

QTEST_MAIN(TestRrdSignInOidcProvider)
#include "tst_rrd_sign_in_oidc_provider.moc"
