// The sign-in coordinator's roads against a loopback provider: interactive sign-in,
// cancel and denial, a second sign-in, the checks that refuse to start, restore by
// a new coordinator, add scopes, sign-out, disconnect and redirects it must refuse.
#include "KVSOdavu/KVSAuthSession.h"
#include "KVSOdavu/KVSKeychainStore.h"
#include "KVSOdavu/KeychainWrapper.h"
#include "Odavu/ODRClock.h"
#include "Odavu/ODRException.h"
#include "Odavu/ODRExternalBrowser.h"
#include "Odavu/ODRExternalUserAgentMac.h"
#include "RiziriRuriDe/RRDBundleInfo.h"
#include "RiziriRuriDe/RRDSignIn.h"
#include "RiziriRuriDe/RRDSignInPreferences.h"
#include "testing/FakeGoogleProvider.h"
#include "testing/FollowingBrowser.h"
#include "testing/InMemoryKeychainBackend.h"
#include "testing/Wait.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QTest>
#include <QWidget>

using tavi::Error;
using tavi::testing::FakeGoogleProvider;
using tavi::testing::InMemoryKeychainBackend;
using tavi::testing::waitUntil;

namespace {

const QString kClientID = QStringLiteral("123-abc.apps.googleusercontent.com");
const QString kScheme = QStringLiteral("com.googleusercontent.apps.123-abc");

using FakeBrowser = tavi::testing::FollowingBrowser;

// Holds what a completion was handed, plus how many times it ran, so a test can tell a caller
// answered once from one answered twice.
struct Outcome {
    int calls = 0;
    std::shared_ptr<RRDSignInResult> result;
    std::optional<Error> error;
};

// The completion keeps its own shared pointer to the outcome, so the record lives as long as the
// coordinator holds the completion. Each call overwrites result and error, so only the last answer
// is kept, while calls counts every answer.
RRDSignIn::SignInCompletion recorder(const std::shared_ptr<Outcome> &outcome)
{
    return [outcome](std::shared_ptr<RRDSignInResult> result, std::optional<Error> error) {
        ++outcome->calls;
        outcome->result = std::move(result);
        outcome->error = std::move(error);
    };
}

// Where a sign-in can be caught waiting.
enum class Step { browser, exchange, profile, save };

} // namespace

// Registers Step so it can serve as a QTest data column and be read back with QFETCH in the
// sign-out test.
Q_DECLARE_METATYPE(Step)

class TestRrdSignIn : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeGoogleProvider> m_provider;
    // init installs this backend as KeychainWrapper's default, so every store the coordinators
    // make reads and writes its item list. Tests inspect that list and tamper with it directly.
    std::shared_ptr<InMemoryKeychainBackend> m_backend;
    // One browser is shared by every user agent the factory makes. Its opened count and openedURLs
    // therefore add up across all sign-ins and coordinators within a test.
    std::shared_ptr<FakeBrowser> m_browser;
    // The directory lives as long as the test object. init deletes the settings file in it, so
    // each test starts with no migration flag on record.
    QTemporaryDir m_dir;
    std::unique_ptr<QWidget> m_window;

    // Each call opens a new QSettings on the same ini file the coordinator was given. Tests use it
    // to read or clear what the coordinator and its migration stored there.
    std::shared_ptr<QSettings> settings()
    {
        return std::make_shared<QSettings>(m_dir.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
    }

    // Made and done with its first read of the keychain.
    std::unique_ptr<RRDSignIn> makeCoordinator()
    {
        // The coordinator and its migration share one store and one settings object.
        auto store = std::make_shared<KVSKeychainStore>(RRDSignIn::keychainItemName);
        auto s = settings();
        auto signIn = std::make_unique<RRDSignIn>(store, std::make_shared<RRDAuthStateMigration>(store, s), s);
        // Every user agent the coordinator creates opens its tabs in the shared fake browser
        // rather than a real one.
        signIn->setUserAgentFactory([browser = m_browser](QWidget *window) {
            return std::make_shared<ODRExternalUserAgentMac>(window, false, browser);
        });
        // A tab the fake browser follows is handed to this coordinator's handleURL. Each new
        // coordinator overwrites this hook, so redirects always reach the one made last.
        m_browser->deliver = [raw = signIn.get()](const QUrl &url) { return raw->handleURL(url); };
        // QVERIFY returns from the function it sits in, which a function returning a pointer
        // cannot do, so the check runs in a void lambda. A failed wait is still recorded, and
        // makeCoordinator returns the coordinator anyway.
        [&] { QVERIFY(waitUntil([&] { return signIn->storedSessionLoaded(); })); }();
        return signIn;
    }

    // Removals from the keychain happen away from the window thread, so emptiness is polled for
    // rather than checked once.
    bool keychainBecomesEmpty()
    {
        return waitUntil([&] { return m_backend->snapshot().isEmpty(); });
    }

    // Where the abandoned tab's authorization request would have sent the user.
    QUrl redirectWithState(const QString &query)
    {
        // The last opened URL is the authorization request of the browser step now under way. Its
        // redirect_uri and state are read fully decoded so they can be reused as they are.
        const QUrlQuery opened(m_browser->openedURLs.last());
        QUrl url(opened.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded));
        // Each $STATE is replaced by the real state. For example, with state abc the query
        // code=x&state=$STATE becomes code=x&state=abc on the redirect_uri, and
        // state=$STATE&state=$STATE puts abc in twice.
        QString q = query;
        url.setQuery(
            q.replace(QStringLiteral("$STATE"), opened.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded)));
        return url;
    }

    // The device-policy restart link, for the browser step opened last.
    QUrl devicePolicyLink(const QString &query = QStringLiteral("action=restart_auth&state=$STATE"))
    {
        // Keeps the scheme and query of the redirect but swaps the path for the device-policy
        // callback path. The default query asks for restart_auth with the matching state.
        QUrl url = redirectWithState(query);
        url.setPath(RRDSignIn::devicePolicyCallbackPath);
        return url;
    }

    // The sign-in under way, made to wait at `step` until release(step).
    void holdAt(Step step)
    {
        // Each flag is set true only for its own step, so one call also clears whatever hold an
        // earlier call set. Only the save hold is switched on by a call, and it is lifted only by
        // release or cleanup.
        m_browser->abandon = step == Step::browser;
        m_provider->holdTokenAnswers = step == Step::exchange;
        m_provider->holdUserinfoAnswers = step == Step::profile;
        if (step == Step::save)
            m_backend->holdReplaces();
    }

    // Tells whether the held step has been reached. The exchange and the profile fetch both show
    // up as answers the provider is holding back.
    bool waitsAt(Step step)
    {
        switch (step) {
        case Step::browser: return m_browser->opened > 0;
        case Step::exchange:
        case Step::profile: return m_provider->heldAnswers() > 0;
        case Step::save: return m_backend->replaceWaiting();
        }
        // Reached only for a value outside the four enumerators.
        return false;
    }

    // Lets the step go on; a tab the user finishes is handed to the app.
    [[nodiscard]] bool release(Step step)
    {
        // Every hold is lifted whatever the step, and everything held is let through. Lifting a
        // hold that was never set does nothing.
        m_browser->abandon = false;
        m_provider->holdTokenAnswers = false;
        m_provider->holdUserinfoAnswers = false;
        m_provider->releaseHeldAnswers();
        m_backend->releaseReplaces();
        // Only the browser step needs a hand-over. An abandoned tab never reached the app, so
        // following it now plays the user finishing it late.
        if (step != Step::browser)
            return true;
        int delivered = 0;
        // The hook is wrapped to count deliveries, then put back before returning. The wrapper
        // holds a reference to the local counter, so it must not outlive this call.
        const auto deliver = m_browser->deliver;
        m_browser->deliver = [&delivered, deliver](const QUrl &url) {
            ++delivered;
            return deliver(url);
        };
        // The first opened URL is the stopped sign-in's own tab, not the tab of any sign-in
        // started later.
        m_browser->follow(m_browser->openedURLs.first());
        // Succeeds once exactly one redirect has reached the coordinator, whether the coordinator
        // accepted it or not.
        const bool handed = waitUntil([&] { return delivered == 1; });
        m_browser->deliver = deliver;
        return handed;
    }

    std::shared_ptr<Outcome> signInAndWait(RRDSignIn &signIn)
    {
        // Returns after the first answer, whatever it was, so callers check error themselves.
        auto outcome = std::make_shared<Outcome>();
        signIn.signInWithPresentingWindow(m_window.get(), recorder(outcome));
        [&] { QVERIFY(waitUntil([&] { return outcome->calls == 1; })); }();
        return outcome;
    }

    // A coordinator that signs in and is gone, as in an earlier run of the app: what it kept
    // stays for the next one.
    [[nodiscard]] bool signInInAnEarlierRun()
    {
        // The coordinator is destroyed on return. Only the keychain items and the settings file
        // carry over to the next coordinator.
        auto signIn = makeCoordinator();
        return !signInAndWait(*signIn)->error;
    }

    // Signs in, then leaves the session in the legacy item only, as an earlier version kept
    // it, on a machine whose move to the current item is still to come.
    [[nodiscard]] bool signInLeavingOnlyTheLegacyItem()
    {
        if (!signInInAnEarlierRun())
            return false;
        // The first item is taken out, its dataProtection flag cleared, and put back. That leaves
        // the session in the legacy form only.
        InMemoryKeychainBackend::Item item = m_backend->items.takeFirst();
        item.query.dataProtection = false;
        m_backend->items.append(item);
        auto s = settings();
        // Removing the flag and syncing it to the file makes the next coordinator's migration run
        // again.
        s->remove(RRDAuthStateMigration::checkPerformedKey);
        s->sync();
        return true;
    }

private Q_SLOTS:
    void init()
    {
        // Each test gets a fresh provider. init points all three servers at its single URL.
        m_provider = std::make_unique<FakeGoogleProvider>(kClientID);
        m_backend = std::make_shared<InMemoryKeychainBackend>();
        KeychainWrapper::setDefaultBackend(m_backend);
        RRDSignInPreferences::setServers({m_provider->url(), m_provider->url(), m_provider->url()});
        // The bundle info carries a client id and one declared URL scheme, the least a sign-in
        // needs in order to start.
        RRDBundleInfo::setCurrent({{RRDBundleInfo::clientIDKey, kClientID},
                                   {RRDBundleInfo::urlTypesKey,
                                    QVariantList{QVariantMap{{RRDBundleInfo::urlSchemesKey, QStringList{kScheme}}}}}});
        m_browser = std::make_shared<FakeBrowser>();
        m_window = std::make_unique<QWidget>();
        // Removing the file is what makes the next coordinator behave as on the first start after
        // an install. theFirstStartClearsWhatAnEarlierInstallLeft relies on this.
        QFile::remove(m_dir.filePath(QStringLiteral("settings.ini")));
    }

    void cleanup()
    {
        // Lets through any keychain write a failed test left held, so it cannot reach into the
        // next test.
        m_backend->releaseReplaces();
        // Puts back the real clock after tests that pinned the time.
        ODRClock::setNowFunction({});
        KeychainWrapper::setDefaultBackend(nullptr);
        RRDBundleInfo::resetToBuiltIn();
        RRDSignInPreferences::setServers({});
    }

    void anInteractiveSignInReturnsTheUserAndKeepsItsSession()
    {
        auto signIn = makeCoordinator();
        const auto outcome = signInAndWait(*signIn);
        QVERIFY2(!outcome->error, qPrintable(outcome->error ? outcome->error->localizedDescription() : QString()));
        const auto user = outcome->result->user();
        QVERIFY(user->idToken());
        // The access token the user carries is the last one the provider issued.
        QCOMPARE(user->accessToken()->tokenString(), m_provider->lastAccessToken());
        QCOMPARE(user->userID(), std::optional<QString>(QStringLiteral("g-123")));
        // The profile came from userinfo, asked with a bearer header, while the
        // address still comes from the ID token.
        QCOMPARE(m_provider->userinfoAuthorizations,
                 QList<QByteArray>{"Bearer " + m_provider->lastAccessToken().toUtf8()});
        QCOMPARE(user->profile()->givenName(), std::optional<QString>(QStringLiteral("Ada")));
        QCOMPARE(user->profile()->email(), std::optional<QString>(QStringLiteral("ada@example.test")));
        QCOMPARE(signIn->currentUser(), user);
        // One sign-in leaves exactly one keychain item, and its service is auth.
        QCOMPARE(m_backend->items.size(), 1);
        QCOMPARE(m_backend->items.first().query.service, QStringLiteral("auth"));
        QVERIFY(user->fetcherAuthorizer()->userEmailIsVerified());

        // With no scopes asked for, the request carries email and profile. It also carries the
        // redirect path under the declared scheme, the sdk tag and include_granted_scopes.
        const auto request = m_provider->server().requestsTo(QStringLiteral("/o/oauth2/v2/auth")).first();
        QCOMPARE(request.query.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded),
                 kScheme + QStringLiteral(":/oauth2callback"));
        QCOMPARE(request.query.queryItemValue(QStringLiteral("scope"), QUrl::FullyDecoded),
                 QStringLiteral("email profile"));
        QCOMPARE(request.query.queryItemValue(QStringLiteral("rrdsdk")), QStringLiteral("rrd-9.0.0"));
        QCOMPARE(request.query.queryItemValue(QStringLiteral("include_granted_scopes")), QStringLiteral("true"));
    }

    void aFullProfileInTheIdTokenNeedsNoUserinfo()
    {
        // With the whole profile in the ID token, no userinfo request is made at all.
        m_provider->fullProfileInIdToken = true;
        auto signIn = makeCoordinator();
        const auto outcome = signInAndWait(*signIn);
        QVERIFY(!outcome->error);
        QVERIFY(m_provider->userinfoAuthorizations.isEmpty());
        QCOMPARE(outcome->result->user()->profile()->name(), std::optional<QString>(QStringLiteral("Ada Lovelace")));
    }

    void cancelAndDenialAnswerWithTheCancelCode()
    {
        auto signIn = makeCoordinator();
        // access_denied comes back as kCanceled with the bare error as its text. server_error
        // comes back as kUnknown.
        m_provider->authorizationError = QStringLiteral("access_denied");
        auto denied = signInAndWait(*signIn);
        QCOMPARE(denied->error->code, RRDSignIn::kCanceled);
        QCOMPARE(denied->error->localizedDescription(), QStringLiteral("access_denied"));

        m_provider->authorizationError = QStringLiteral("server_error");
        auto failed = signInAndWait(*signIn);
        QCOMPARE(failed->error->code, RRDSignIn::kUnknown);

        // An abandoned browser tab can be given up; the caller is answered once.
        m_browser->abandon = true;
        auto abandoned = std::make_shared<Outcome>();
        signIn->signInWithPresentingWindow(m_window.get(), recorder(abandoned));
        QVERIFY(signIn->signInInProgress());
        signIn->cancelSignIn();
        QVERIFY(waitUntil([&] { return abandoned->calls == 1; }));
        // The whole error is compared: domain, code and text.
        QCOMPARE(*abandoned->error, RRDSignIn::errorWithString(RRDSignIn::canceledText, RRDSignIn::kCanceled));
        QVERIFY(!signIn->currentUser());
        QVERIFY(m_backend->items.isEmpty());
        // Running the event loop after the answer shows that no second answer was queued behind
        // it.
        QCoreApplication::processEvents();
        QCOMPARE(abandoned->calls, 1);
    }

    void aSecondSignInAnswersTheFirstWithTheCancelCode_data()
    {
        // The two rows test the same rule from two waiting states: a tab left open, and a queued
        // device-policy restart.
        QTest::addColumn<bool>("restartPending");
        QTest::newRow("the first waits in the browser") << false;
        // The second starts before the delay is over, without the event loop turning.
        QTest::newRow("a restart the device policy asked for waits out its delay") << true;
    }

    void aSecondSignInAnswersTheFirstWithTheCancelCode()
    {
        QFETCH(bool, restartPending);
        auto signIn = makeCoordinator();
        if (restartPending)
            signIn->setDevicePolicyRestartDelay(std::chrono::milliseconds(0));
        m_browser->abandon = true;
        auto first = std::make_shared<Outcome>();
        signIn->signInWithPresentingWindow(m_window.get(), recorder(first));
        if (restartPending)
            QVERIFY(signIn->handleURL(devicePolicyLink()));
        m_browser->abandon = false;
        auto second = std::make_shared<Outcome>();
        signIn->signInWithPresentingWindow(m_window.get(), recorder(second));
        // Both callers must be answered, the first as canceled and the second with its success.
        QVERIFY(waitUntil([&] { return first->calls == 1 && second->calls == 1; }));
        QCOMPARE(first->error->code, RRDSignIn::kCanceled);
        QVERIFY(!second->error);
        QCoreApplication::processEvents();
        QCOMPARE(first->calls, 1);
        QCOMPARE(second->calls, 1);
        // The two tabs are the first sign-in's and the second's. The queued restart opens no third
        // tab.
        QCOMPARE(m_browser->opened, 2); // a restart's continuation opens nothing of its own
    }

    void aSignOutStopsTheSignInAtWhateverStepItIsIn_data()
    {
        QTest::addColumn<Step>("step");
        QTest::newRow("in the browser") << Step::browser;
        QTest::newRow("during the code exchange") << Step::exchange;
        QTest::newRow("during the profile fetch") << Step::profile;
        QTest::newRow("during the keychain save") << Step::save;
    }

    void aSignOutStopsTheSignInAtWhateverStepItIsIn()
    {
        QFETCH(Step, step);
        auto signIn = makeCoordinator();
        // The hold is set before the sign-in starts, so the step is reached and then stopped
        // there.
        holdAt(step);
        auto stopped = std::make_shared<Outcome>();
        signIn->signInWithPresentingWindow(m_window.get(), recorder(stopped));
        QVERIFY(waitUntil([&] { return waitsAt(step); }));
        // Only keychain operations recorded after this point are examined below.
        const qsizetype before = m_backend->operations().size();
        signIn->signOut();
        QVERIFY(waitUntil([&] { return stopped->calls == 1; }));
        QCOMPARE(*stopped->error, RRDSignIn::errorWithString(RRDSignIn::canceledText, RRDSignIn::kCanceled));
        QVERIFY(!signIn->signInInProgress());
        QVERIFY(!signIn->currentUser());
        // The stopped sign-in's held answers now arrive late. The checks that follow show they
        // changed nothing.
        QVERIFY(release(step));

        // A later sign-in runs to its end behind whatever the stopped one still had coming.
        m_provider->subject = QStringLiteral("g-456");
        const auto later = signInAndWait(*signIn);
        QVERIFY(!later->error);
        QCOMPARE(stopped->calls, 1);
        QCOMPARE(signIn->currentUser()->userID(), std::optional<QString>(QStringLiteral("g-456")));
        // Past the sign-out's removal the keychain saw one save: the later sign-in's.
        const QStringList writes = m_backend->operations().mid(before);
        // For example, writes of remove then replace pass. Any further replace after the removal
        // would mean the stopped sign-in saved too.
        const qsizetype removal = writes.indexOf(QStringLiteral("remove"));
        QVERIFY(removal >= 0);
        QCOMPARE(writes.mid(removal + 1), QStringList{QStringLiteral("replace")});
        // Stopped before its profile fetch, it fetches none with the tokens it got.
        const bool fetchedBeforeTheSignOut = step == Step::profile || step == Step::save;
        QCOMPARE(m_provider->userinfoAuthorizations.size(), fetchedBeforeTheSignOut ? 2 : 1);
    }

    void aRequestReplacedDuringItsSaveNeverBecomesTheUserOrTheStoredSession()
    {
        auto signIn = makeCoordinator();
        QVERIFY(!signInAndWait(*signIn)->error);
        const auto earlier = signIn->currentUser();

        m_provider->subject = QStringLiteral("g-456");
        // The g-456 sign-in runs until its keychain save, then waits there.
        m_backend->holdReplaces();
        auto replaced = std::make_shared<Outcome>();
        signIn->signInWithPresentingWindow(m_window.get(), recorder(replaced));
        QVERIFY(waitUntil([&] { return m_backend->replaceWaiting(); }));
        // The newer sign-in's tab is left open, so it stays under way while the held save is let
        // through.
        m_browser->abandon = true;
        auto newer = std::make_shared<Outcome>();
        signIn->signInWithPresentingWindow(m_window.get(), recorder(newer));
        QVERIFY(waitUntil([&] { return replaced->calls == 1; }));
        QCOMPARE(*replaced->error, RRDSignIn::errorWithString(RRDSignIn::canceledText, RRDSignIn::kCanceled));
        // The replaced sign-in was already answered as canceled before its save went on.
        m_backend->releaseReplaces();

        // The keychain lane keeps order: a coordinator made now reads what the save and
        // everything queued behind it left, and the save's answer has reached the first.
        auto restarted = makeCoordinator();
        // The stored session is still g-123. The replaced g-456 save did not become the kept
        // session.
        QVERIFY(restarted->restorePreviousSignInNoRefresh());
        QCOMPARE(restarted->currentUser()->userID(), std::optional<QString>(QStringLiteral("g-123")));
        QCOMPARE(signIn->currentUser(), earlier);
        // The newer sign-in is still waiting in its tab and has not been answered.
        QVERIFY(signIn->signInInProgress());
        QCOMPARE(newer->calls, 0);

        // Canceling it leaves the earlier user in place and does not answer the replaced request a
        // second time.
        signIn->cancelSignIn();
        QVERIFY(waitUntil([&] { return newer->calls == 1; }));
        QCOMPARE(*newer->error, RRDSignIn::errorWithString(RRDSignIn::canceledText, RRDSignIn::kCanceled));
        QCOMPARE(signIn->currentUser(), earlier);
        QCOMPARE(replaced->calls, 1);
    }

    void refusesToStartWithoutWhatItNeeds_data()
    {
        QTest::addColumn<QVariantMap>("bundle");
        QTest::addColumn<bool>("window");
        QTest::addColumn<QString>("message");
        // The declared scheme is the client's scheme in upper case. The last row declares no URL
        // types at all.
        const QVariantMap schemes{
            {RRDBundleInfo::urlTypesKey,
             QVariantList{QVariantMap{{RRDBundleInfo::urlSchemesKey, QStringList{kScheme.toUpper()}}}}}};
        QVariantMap withClient = schemes;
        withClient.insert(RRDBundleInfo::clientIDKey, kClientID);
        QVariantMap noScheme{{RRDBundleInfo::clientIDKey, kClientID}};
        QTest::newRow("no client id")
            << schemes << true
            << QStringLiteral("No active configuration. Make sure the Google client id setting (TAVI_GOOGLE_CLIENT_ID) "
                              "is set.");
        QTest::newRow("no window") << withClient << false << QStringLiteral("|presentingWindow| must be set.");
        QTest::newRow("an undeclared scheme")
            << noScheme << true
            << QStringLiteral("Your app is missing support for the following URL schemes: ") + kScheme;
    }

    // Each refusal is a synchronous ODRException with the invalid-argument name and the row's
    // reason.
    void refusesToStartWithoutWhatItNeeds()
    {
        QFETCH(QVariantMap, bundle);
        QFETCH(bool, window);
        QFETCH(QString, message);
        RRDBundleInfo::setCurrent(bundle);
        auto signIn = makeCoordinator();
        auto outcome = std::make_shared<Outcome>();
        try {
            signIn->signInWithPresentingWindow(window ? m_window.get() : nullptr, recorder(outcome));
            QFAIL("no exception");
        } catch (const ODRException &e) {
            QCOMPARE(e.name(), RRDSignIn::invalidArgumentException);
            QCOMPARE(e.reason(), message);
        }
        // Even after the event loop turns, no completion ran and no tab opened.
        QCoreApplication::processEvents();
        QCOMPARE(outcome->calls, 0);
        QCOMPARE(m_browser->opened, 0);
    }

    void aNewCoordinatorRestoresThePreviousSignIn()
    {
        // A coordinator signed in and was destroyed; this new one starts with no current user.
        QVERIFY(signInInAnEarlierRun());
        auto restarted = makeCoordinator();
        QVERIFY(!restarted->currentUser());
        QVERIFY(restarted->hasPreviousSignIn());
        std::shared_ptr<RRDGoogleUser> restored;
        std::optional<Error> error;
        int calls = 0;
        restarted->restorePreviousSignInWithCompletion([&](auto user, auto e) {
            restored = user;
            error = e;
            ++calls;
        });
        QVERIFY(waitUntil([&] { return calls == 1; }));
        QVERIFY(!error);
        QCOMPARE(restored->userID(), std::optional<QString>(QStringLiteral("g-123")));
        // One token request in total means the original code exchange only; the restore did not
        // refresh.
        QCOMPARE(m_provider->tokenRequests, 1); // the stored token was fresh enough

        auto third = makeCoordinator();
        // Restoring without a refresh is synchronous and sets the current user from what was
        // stored.
        QVERIFY(third->restorePreviousSignInNoRefresh());
        QCOMPARE(third->currentUser()->userID(), std::optional<QString>(QStringLiteral("g-123")));
    }

    void aStoredTokenCloseToExpiryIsRefreshedOnRestore_data()
    {
        QTest::addColumn<qint64>("elapsed");
        QTest::addColumn<int>("tokenRequests");
        // 3600 − 601 = 2999 seconds elapsed leaves 601 seconds, so one token request in all. 3600
        // − 600 = 3000 seconds leaves 600, so a refresh makes it two. A token is refreshed when
        // 600 seconds or fewer remain.
        QTest::newRow("601 seconds left is reused") << qint64(3600 - 601) << 1;
        QTest::newRow("600 seconds left is refreshed") << qint64(3600 - 600) << 2;
    }

    void aStoredTokenCloseToExpiryIsRefreshedOnRestore()
    {
        QFETCH(qint64, elapsed);
        QFETCH(int, tokenRequests);
        // One shared time drives both the coordinator's clock and the provider, so issue and
        // expiry agree. It is moved forward only after the earlier run has signed in.
        auto now = std::make_shared<QDateTime>(QDateTime::currentDateTimeUtc());
        ODRClock::setNowFunction([now] { return *now; });
        m_provider->now = [now] { return now->toSecsSinceEpoch(); };
        m_provider->expiresIn = 3600;
        QVERIFY(signInInAnEarlierRun());
        *now = now->addSecs(elapsed);
        auto restarted = makeCoordinator();
        int calls = 0;
        std::optional<Error> error;
        restarted->restorePreviousSignInWithCompletion([&](auto, auto e) {
            error = e;
            ++calls;
        });
        QVERIFY(waitUntil([&] { return calls == 1; }));
        QVERIFY(!error);
        QCOMPARE(m_provider->tokenRequests, tokenRequests);
    }

    void restoringWithNothingStoredAnswersWithoutAUser()
    {
        auto signIn = makeCoordinator();
        std::optional<Error> error;
        int calls = 0;
        // With nothing stored, the completion gets no user and the kHasNoAuthInKeychain error.
        signIn->restorePreviousSignInWithCompletion([&](auto user, auto e) {
            QVERIFY(!user);
            error = e;
            ++calls;
        });
        QVERIFY(waitUntil([&] { return calls == 1; }));
        QCOMPARE(*error, Error(RRDSignIn::errorDomain, RRDSignIn::kHasNoAuthInKeychain));
        QVERIFY(!signIn->restorePreviousSignInNoRefresh());
    }

    void theFirstStartClearsWhatAnEarlierInstallLeft()
    {
        // The earlier run leaves a keychain item. Deleting the settings file then stands for a
        // fresh install on the same machine.
        QVERIFY(signInInAnEarlierRun());
        QFile::remove(m_dir.filePath(QStringLiteral("settings.ini")));
        auto fresh = makeCoordinator();
        // The new coordinator clears the keychain and records that its check was done.
        QVERIFY(m_backend->snapshot().isEmpty());
        QVERIFY(!fresh->hasPreviousSignIn());
        QVERIFY(settings()->value(RRDAuthStateMigration::checkPerformedKey).toBool());
    }

    void anUpgradeMovesTheLegacyItemOnce()
    {
        QVERIFY(signInLeavingOnlyTheLegacyItem());

        // After the move there is still one item, now with dataProtection set, and the flag is
        // recorded so the move runs once.
        auto upgraded = makeCoordinator();
        QCOMPARE(m_backend->items.size(), 1);
        QVERIFY(m_backend->items.first().query.dataProtection);
        QVERIFY(upgraded->hasPreviousSignIn());
        QVERIFY(settings()->value(RRDAuthStateMigration::checkPerformedKey).toBool());
    }

    void addingGrantedScopesShowsNothing()
    {
        auto signIn = makeCoordinator();
        QVERIFY(!signInAndWait(*signIn)->error);
        auto outcome = std::make_shared<Outcome>();
        // email was granted by the first sign-in, so this call answers kScopesAlreadyGranted and
        // opens no tab.
        signIn->addScopes({QStringLiteral("email")}, m_window.get(), recorder(outcome));
        QVERIFY(waitUntil([&] { return outcome->calls == 1; }));
        QCOMPARE(*outcome->error, Error(RRDSignIn::errorDomain, RRDSignIn::kScopesAlreadyGranted));
        QCOMPARE(m_browser->opened, 1);

        auto added = std::make_shared<Outcome>();
        const auto user = signIn->currentUser();
        signIn->addScopes({QStringLiteral("calendar")}, m_window.get(), recorder(added));
        QVERIFY(waitUntil([&] { return added->calls == 1; }));
        QVERIFY(!added->error);
        // The same user object is kept, with the added scope, rather than a new user being made.
        QCOMPARE(signIn->currentUser(), user); // updated in place
        // The last authorization request is the one this addScopes call made.
        const auto scope = m_provider->server()
                               .requestsTo(QStringLiteral("/o/oauth2/v2/auth"))
                               .last()
                               .query.queryItemValue(QStringLiteral("scope"), QUrl::FullyDecoded);
        QVERIFY(scope.split(u' ').contains(QStringLiteral("calendar")));
    }

    void aFailedSaveKeepsTheEarlierUserAndSession()
    {
        auto signIn = makeCoordinator();
        QVERIFY(!signInAndWait(*signIn)->error);
        const auto user = signIn->currentUser();
        const QByteArray stored = m_backend->items.first().data;
        // Every later replace fails with this status.
        m_backend->replaceStatus = -25299;
        const auto outcome = signInAndWait(*signIn);
        // The failure reaches the caller as kKeychain, and both the current user and the stored
        // bytes are left untouched.
        QCOMPARE(*outcome->error, RRDSignIn::errorWithString(QStringLiteral("keychain error"), RRDSignIn::kKeychain));
        QCOMPARE(signIn->currentUser(), user);
        QCOMPARE(m_backend->items.first().data, stored);
    }

    void signOutAndDisconnect()
    {
        auto signIn = makeCoordinator();
        QVERIFY(!signInAndWait(*signIn)->error);
        const QString token = m_provider->lastAccessToken();
        // A success is reported as nullopt, so a sentinel error tells "not answered yet" apart
        // from "answered with success".
        std::optional<Error> error = Error(QStringLiteral("unset"), 0);
        signIn->disconnectWithCompletion([&](auto e) { error = e; });
        QVERIFY(waitUntil([&] { return !error || error->domain != QStringLiteral("unset"); }));
        QCOMPARE(error, std::nullopt);
        QCOMPARE(m_provider->revocations.size(), 1);
        // The token arrives intact although it holds '+', '&' and '='.
        QCOMPARE(m_provider->revocations.first().queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded), token);
        QVERIFY(!signIn->currentUser());
        QVERIFY(keychainBecomesEmpty());

        // Nothing to revoke: signed out locally, no error, no request.
        error = Error(QStringLiteral("unset"), 0);
        signIn->disconnectWithCompletion([&](auto e) { error = e; });
        QVERIFY(waitUntil([&] { return !error || error->domain != QStringLiteral("unset"); }));
        QCOMPARE(error, std::nullopt);
        QCOMPARE(m_provider->revocations.size(), 1);

        QVERIFY(!signInAndWait(*signIn)->error);
        signIn->signOut();
        QVERIFY(!signIn->currentUser());
        QVERIFY(!signIn->hasPreviousSignIn());
        QVERIFY(keychainBecomesEmpty());
        // A coordinator made after the sign-out finds no earlier sign-in.
        QVERIFY(!makeCoordinator()->hasPreviousSignIn());
    }

    void redirectsItDoesNotOwnAreRefused()
    {
        auto signIn = makeCoordinator();
        // A path other than the callback is refused. The callback path is refused too when no
        // sign-in is under way.
        QVERIFY(!signIn->handleURL(QUrl(kScheme + QStringLiteral(":/elsewhere?code=x"))));
        QVERIFY(!signIn->handleURL(QUrl(kScheme + QStringLiteral(":/oauth2callback?code=x&state=y"))));
    }

    void forgedRedirectsAreIgnoredAndTheSignInGoesOn_data()
    {
        QTest::addColumn<QString>("query");
        QTest::newRow("a code with another state") << "code=x&state=forged";
        QTest::newRow("an error with another state") << "error=Account%20suspended&state=forged";
        QTest::newRow("an error without a state") << "error=access_denied";
        QTest::newRow("the right state given twice") << "code=x&state=$STATE&state=$STATE";
    }

    void forgedRedirectsAreIgnoredAndTheSignInGoesOn()
    {
        QFETCH(QString, query);
        auto signIn = makeCoordinator();
        // The real tab stays open and unanswered while the forged redirect is tried.
        m_browser->abandon = true;
        auto outcome = std::make_shared<Outcome>();
        signIn->signInWithPresentingWindow(m_window.get(), recorder(outcome));
        const QUrl forged = redirectWithState(query);
        QVERIFY(!signIn->handleURL(forged));
        // The app's other hand-over road refuses it too.
        QVERIFY(!ODRExternalUserAgentMac::resumeActiveFlowWithURL(forged));
        QCoreApplication::processEvents();
        QCOMPARE(outcome->calls, 0);
        QVERIFY(signIn->signInInProgress());

        // The real answer still completes the sign-in.
        m_browser->follow(m_browser->openedURLs.last());
        QVERIFY(waitUntil([&] { return outcome->calls == 1; }));
        QVERIFY2(!outcome->error, qPrintable(outcome->error ? outcome->error->localizedDescription() : QString()));
        // One token request shows that the forged code was never exchanged.
        QCOMPARE(m_provider->tokenRequests, 1);
    }

    void aMatchedErrorRedirectReachesTheCallerWithItsDescription_data()
    {
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("description");
        QTest::addColumn<qint64>("code");
        QTest::addColumn<QString>("text");
        // Worked cases: a description is followed by the error in parentheses. An empty
        // description leaves the bare error. access_denied stays the bare code as a cancel, even
        // with a description.
        QTest::newRow("an error with a description shows both")
            << "invalid_scope"
            << "Some requested scopes were invalid." << qint64(RRDSignIn::kUnknown)
            << "Some requested scopes were invalid. (invalid_scope)";
        QTest::newRow("a bare error shows its code") << "server_error"
                                                     << "" << qint64(RRDSignIn::kUnknown) << "server_error";
        QTest::newRow("a denial is a cancel with its bare code")
            << "access_denied"
            << "End-User denied" << qint64(RRDSignIn::kCanceled) << "access_denied";
    }

    void aMatchedErrorRedirectReachesTheCallerWithItsDescription()
    {
        QFETCH(QString, error);
        QFETCH(QString, description);
        QFETCH(qint64, code);
        QFETCH(QString, text);
        m_provider->authorizationError = error;
        m_provider->authorizationErrorDescription = description;
        auto signIn = makeCoordinator();
        const auto outcome = signInAndWait(*signIn);
        QCOMPARE(*outcome->error, RRDSignIn::errorWithString(text, code));
        QVERIFY(!signIn->signInInProgress());
    }

    void aBrowserThatCannotOpenEndsTheSignIn()
    {
        auto signIn = makeCoordinator();
        // The browser fails to open its tab.
        m_browser->fail = true;
        auto outcome = std::make_shared<Outcome>();
        signIn->signInWithPresentingWindow(m_window.get(), recorder(outcome));
        // The sign-in is already over when the call returns, while its answer arrives through the
        // event loop.
        QVERIFY(!signIn->signInInProgress());
        QVERIFY(waitUntil([&] { return outcome->calls == 1; }));
        QCOMPARE(outcome->error->code, RRDSignIn::kUnknown);
        // A redirect arriving now finds nothing to resume.
        QVERIFY(!signIn->handleURL(QUrl(kScheme + QStringLiteral(":/oauth2callback?code=x"))));
    }

    void theKeychainIsNeverUsedOnTheWindowThread()
    {
        // Every road that reads, writes or removes the stored session.
        QVERIFY(signInInAnEarlierRun());
        auto restarted = makeCoordinator();
        QVERIFY(restarted->hasPreviousSignIn());
        QVERIFY(restarted->restorePreviousSignInNoRefresh());
        restarted->signOut();
        QVERIFY(keychainBecomesEmpty());
        QVERIFY(m_backend->calls > 0);
        // The backend saw calls, and none of them ran on the main thread.
        QCOMPARE(m_backend->callsOnMainThread.load(), 0);
    }

    void aDevicePolicyRestartReopensTheBrowserForTheSameCaller()
    {
        auto signIn = makeCoordinator();
        signIn->setDevicePolicyRestartDelay(std::chrono::milliseconds(0));
        m_browser->abandon = true;
        auto outcome = std::make_shared<Outcome>();
        // The caller passes its own nonce to the sign-in.
        signIn->signInWithPresentingWindow(m_window.get(), std::nullopt, {}, QStringLiteral("caller-nonce"),
                                           recorder(outcome));
        QVERIFY(signIn->handleURL(devicePolicyLink()));
        // The restart opens a second tab for the same sign-in without answering the caller.
        QVERIFY(waitUntil([&] { return m_browser->opened == 2; }));
        QCOMPARE(outcome->calls, 0);
        const QUrlQuery restarted(m_browser->openedURLs.last());
        // The restarted request carries emmres=1, and its nonce differs from the caller's nonce.
        QCOMPARE(restarted.queryItemValue(QStringLiteral("emmres")), QStringLiteral("1"));
        QVERIFY(QUrlQuery(m_browser->openedURLs.first()).hasQueryItem(QStringLiteral("nonce")));
        QCOMPARE(restarted.queryItemValue(QStringLiteral("nonce")) == QStringLiteral("caller-nonce"), false);

        // Finishing the restarted tab answers the original caller exactly once.
        m_browser->follow(m_browser->openedURLs.last());
        QVERIFY(waitUntil([&] { return outcome->calls == 1; }));
        QVERIFY(!outcome->error);
        QCoreApplication::processEvents();
        QCOMPARE(outcome->calls, 1);
    }

    void aDevicePolicyLinkActsOnlyOnceAndOnlyForTheSignInUnderWay_data()
    {
        // Each row's link must be refused: a missing state, a forged state, a doubled state, and a
        // second link after a restart already happened.
        QTest::addColumn<QString>("query");
        QTest::addColumn<bool>("afterARestart");
        QTest::newRow("a link without a state") << "action=restart_auth" << false;
        QTest::newRow("a link with another state") << "action=restart_auth&state=forged" << false;
        QTest::newRow("a link with the state given twice") << "action=restart_auth&state=$STATE&state=$STATE" << false;
        QTest::newRow("a second link for a sign-in already restarted") << "action=restart_auth&state=$STATE" << true;
    }

    void aDevicePolicyLinkActsOnlyOnceAndOnlyForTheSignInUnderWay()
    {
        QFETCH(QString, query);
        QFETCH(bool, afterARestart);
        auto signIn = makeCoordinator();
        signIn->setDevicePolicyRestartDelay(std::chrono::milliseconds(0));
        m_browser->abandon = true;
        auto outcome = std::make_shared<Outcome>();
        signIn->signInWithPresentingWindow(m_window.get(), recorder(outcome));
        if (afterARestart) {
            QVERIFY(signIn->handleURL(devicePolicyLink()));
            // The restart has opened its tab and the sign-in is under way again before the second
            // link is tried.
            QVERIFY(waitUntil([&] { return m_browser->opened == 2 && signIn->signInInProgress(); }));
        }
        const int opened = m_browser->opened;
        // A refused link opens no tab and leaves the sign-in waiting with its caller unanswered.
        QVERIFY(!signIn->handleURL(devicePolicyLink(query)));
        QCoreApplication::processEvents();
        QCOMPARE(m_browser->opened, opened);
        QVERIFY(signIn->signInInProgress());
        QCOMPARE(outcome->calls, 0);

        // The tab the user is in still completes the sign-in.
        m_browser->follow(m_browser->openedURLs.last());
        QVERIFY(waitUntil([&] { return outcome->calls == 1; }));
        QVERIFY(!outcome->error);
    }

    void aWindowClosedDuringTheRestartDelayAnswersTheCaller()
    {
        auto signIn = makeCoordinator();
        signIn->setDevicePolicyRestartDelay(std::chrono::milliseconds(0));
        m_browser->abandon = true;
        auto window = std::make_unique<QWidget>();
        auto outcome = std::make_shared<Outcome>();
        signIn->signInWithPresentingWindow(window.get(), recorder(outcome));
        QVERIFY(signIn->handleURL(devicePolicyLink()));
        // The window is destroyed before the queued restart runs.
        window.reset();
        QVERIFY(waitUntil([&] { return outcome->calls == 1; }));
        // With no window left, the restart ends with the presentingWindow text as kUnknown, and no
        // second tab opens.
        QCOMPARE(*outcome->error,
                 RRDSignIn::errorWithString(QStringLiteral("|presentingWindow| must be set."), RRDSignIn::kUnknown));
        QCoreApplication::processEvents();
        QCOMPARE(outcome->calls, 1);
        QCOMPARE(m_browser->opened, 1);
    }

    void addingScopesToAUserWhoIsNotCurrentIsRefused()
    {
        auto signIn = makeCoordinator();
        QVERIFY(!signInAndWait(*signIn)->error);
        // The user of this coordinator is not the shared coordinator's.
        std::optional<Error> error;
        int calls = 0;
        // addScopes is called on the user object rather than on the coordinator, and is refused
        // with kMismatchWithCurrentUser before any tab opens.
        signIn->currentUser()->addScopes({QStringLiteral("calendar")}, m_window.get(), [&](auto, auto e) {
            error = e;
            ++calls;
        });
        QVERIFY(waitUntil([&] { return calls == 1; }));
        QCOMPARE(*error, Error(RRDSignIn::errorDomain, RRDSignIn::kMismatchWithCurrentUser));
        QCOMPARE(m_browser->opened, 1);
    }

    void theServerCodeOfTheExchangeReachesTheResult()
    {
        m_provider->serverCode = QStringLiteral("4/server-code");
        auto signIn = makeCoordinator();
        const auto outcome = signInAndWait(*signIn);
        QVERIFY(!outcome->error);
        // The server code from the token exchange is passed through to the result unchanged.
        QCOMPARE(outcome->result->serverAuthCode(), std::optional<QString>(QStringLiteral("4/server-code")));
    }

    void aUserinfoBodyThatDoesNotParseLeavesNoProfile()
    {
        m_provider->userinfoBody = QByteArrayLiteral("{not json");
        auto signIn = makeCoordinator();
        const auto outcome = signInAndWait(*signIn);
        QVERIFY(!outcome->error);
        // An unparsable userinfo body leaves the user with no profile, yet with its ID token and
        // with no error.
        QVERIFY(!outcome->result->user()->profile());
        QVERIFY(outcome->result->user()->idToken());
    }

    void anAccessTokenThatWouldBreakItsHeaderIsNeverSent()
    {
        // The issued token holds a line break, so it cannot go into a bearer header.
        m_provider->nextAccessToken = QStringLiteral("at\r\nX-Injected: 1");
        auto signIn = makeCoordinator();
        const auto outcome = signInAndWait(*signIn);
        QVERIFY(outcome->error);
        // The sign-in fails before any userinfo request is sent, and no user is kept.
        QVERIFY(m_provider->server().requestsTo(QStringLiteral("/oauth2/v3/userinfo")).isEmpty());
        QVERIFY(!signIn->currentUser());
    }

    void aFailedRevokeReportsItAndKeepsTheSession()
    {
        auto signIn = makeCoordinator();
        QVERIFY(!signInAndWait(*signIn)->error);
        // The revocation endpoint answers 400.
        m_provider->revokeStatus = 400;
        std::optional<Error> error;
        int calls = 0;
        signIn->disconnectWithCompletion([&](auto e) {
            error = e;
            ++calls;
        });
        QVERIFY(waitUntil([&] { return calls == 1; }));
        QVERIFY(error);
        QCOMPARE(m_provider->revocations.size(), 1);
        // After the failed revoke, the user, the one stored item and a later coordinator's view of
        // the earlier sign-in all remain.
        QVERIFY(signIn->currentUser());
        QCOMPARE(m_backend->snapshot().size(), 1);
        QVERIFY(makeCoordinator()->hasPreviousSignIn());
    }

    void aLegacyItemStaysUntilItsMoveSucceeds_data()
    {
        QTest::addColumn<bool>("readFails");
        QTest::newRow("a save into the current item that fails") << false;
        QTest::newRow("a locked keyring that cannot read the legacy item") << true;
    }

    void aLegacyItemStaysUntilItsMoveSucceeds()
    {
        QFETCH(bool, readFails);
        QVERIFY(signInLeavingOnlyTheLegacyItem());

        // Either reading the legacy item or saving into the current one fails during this start.
        if (readFails)
            m_backend->copyStatus = KVSKeychainBackend::kInteractionNotAllowed;
        else
            m_backend->replaceStatus = KVSKeychainBackend::kNotAvailable;
        auto failed = makeCoordinator();
        // The legacy item is still the only one, and the flag stays unset, so the next start tries
        // the move again.
        QCOMPARE(m_backend->snapshot().size(), 1);
        QVERIFY(!m_backend->snapshot().first().query.dataProtection);
        QVERIFY(!settings()->value(RRDAuthStateMigration::checkPerformedKey).toBool());

        // The next start moves it.
        failed.reset();
        m_backend->copyStatus.reset();
        m_backend->replaceStatus.reset();
        auto moved = makeCoordinator();
        QCOMPARE(m_backend->snapshot().size(), 1);
        QVERIFY(m_backend->snapshot().first().query.dataProtection);
        QVERIFY(moved->hasPreviousSignIn());
    }
};

QTEST_MAIN(TestRrdSignIn)
#include "tst_rrd_sign_in.moc"
