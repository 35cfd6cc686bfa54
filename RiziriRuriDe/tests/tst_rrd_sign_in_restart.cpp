// A restart against the desktop's real Secret Service: a new coordinator finds the
// sign-in an earlier one stored, and a sign-out removes it for the next one too.
#include "KVSOdavu/KVSKeychainStore.h"
#include "Odavu/ODRExternalUserAgentMac.h"
#include "RiziriRuriDe/RRDBundleInfo.h"
#include "RiziriRuriDe/RRDSignIn.h"
#include "RiziriRuriDe/RRDSignInPreferences.h"
#include "testing/FakeGoogleProvider.h"
#include "testing/FollowingBrowser.h"
#include "testing/Wait.h"

#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <QWidget>

using tavi::testing::waitUntil;

namespace {
// kScheme is this ID with its dot-separated parts reversed, the form the redirect uses.
const QString kClientID = QStringLiteral("123-abc.apps.googleusercontent.com");
const QString kScheme = QStringLiteral("com.googleusercontent.apps.123-abc");
} // namespace

// Runs against the real Secret Service, under an item name of its own.
class TestRrdSignInRestart : public QObject {
    Q_OBJECT

    tavi::testing::FakeGoogleProvider m_provider{kClientID};
    // Its deliver callback is replaced on each launch, so redirects always go to the newest
    // coordinator.
    std::shared_ptr<tavi::testing::FollowingBrowser> m_browser = std::make_shared<tavi::testing::FollowingBrowser>();
    QTemporaryDir m_dir;
    // A name of its own, so the test never meets the app's item.
    const QString m_itemName = QStringLiteral("auth-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);

    // Unlike a plain construction, this also routes the browser's redirects into the new
    // coordinator and waits until the stored session is loaded, so hasPreviousSignIn reflects the
    // keychain.
    std::unique_ptr<RRDSignIn> launch()
    {
        auto settings = std::make_shared<QSettings>(m_dir.filePath(QStringLiteral("s.ini")), QSettings::IniFormat);
        auto store = std::make_shared<KVSKeychainStore>(m_itemName);
        auto signIn =
            std::make_unique<RRDSignIn>(store, std::make_shared<RRDAuthStateMigration>(store, settings), settings);
        signIn->setUserAgentFactory(
            [b = m_browser](QWidget *window) { return std::make_shared<ODRExternalUserAgentMac>(window, false, b); });
        // A raw pointer, valid only while the returned coordinator lives.
        m_browser->deliver = [raw = signIn.get()](const QUrl &url) { return raw->handleURL(url); };
        // QVERIFY returns from a void function, so it runs inside an immediately invoked lambda in
        // this function that returns a pointer.
        [&] { QVERIFY(waitUntil([&] { return signIn->storedSessionLoaded(); })); }();
        return signIn;
    }

private Q_SLOTS:
    void initTestCase()
    {
        RRDSignInPreferences::setServers({m_provider.url(), m_provider.url(), m_provider.url()});
        RRDBundleInfo::setCurrent({{RRDBundleInfo::clientIDKey, kClientID},
                                   {RRDBundleInfo::urlTypesKey,
                                    QVariantList{QVariantMap{{RRDBundleInfo::urlSchemesKey, QStringList{kScheme}}}}}});
    }

    // Each scope destroys its coordinator, so only the keychain item links the three launches.
    void aNewCoordinatorRestoresThePreviousSignIn()
    {
        QWidget window;
        {
            auto first = launch();
            int calls = 0;
            std::optional<tavi::Error> error;
            // The test never drives the sign-in page itself; it only waits for the completion.
            first->signInWithPresentingWindow(&window, [&](auto, auto e) {
                error = e;
                ++calls;
            });
            QVERIFY(waitUntil([&] { return calls == 1; }));
            QVERIFY(!error);
        }
        {
            auto restarted = launch();
            QVERIFY(restarted->hasPreviousSignIn());
            std::shared_ptr<RRDGoogleUser> user;
            int calls = 0;
            restarted->restorePreviousSignInWithCompletion([&](auto u, auto) {
                user = u;
                ++calls;
            });
            QVERIFY(waitUntil([&] { return calls == 1; }));
            QVERIFY(user);
            QCOMPARE(user->userID(), std::optional<QString>(QStringLiteral("g-123")));
            // The restored token must be the one the provider issued last, not one made up
            // locally.
            QCOMPARE(user->accessToken()->tokenString(), m_provider.lastAccessToken());
            // Signing out here must also clear the keychain item, as the launch below checks.
            restarted->signOut();
        }
        auto afterSignOut = launch();
        QVERIFY(!afterSignOut->hasPreviousSignIn());
    }
};

QTEST_MAIN(TestRrdSignInRestart)
#include "tst_rrd_sign_in_restart.moc"
