// The session as a fetch authorizer and its identity: which requests get the bearer
// token, how a fresh-token answer settles what waits, the e-mail flag, refresh
// priming, archiving and the older persistence string.
#include "KVSOdavu/KVSAuthSession.h"
#include "KVSOdavu/KVSKeychainError.h"
#include "KVSOdavu/KVSOAuth2Compatibility.h"
#include "Odavu/ODRArchiveHelpers.h"
#include "Odavu/ODRAuthorizationRequest.h"
#include "Odavu/ODRAuthorizationResponse.h"
#include "Odavu/ODRClock.h"
#include "Odavu/ODRTokenUtilities.h"
#include "testing/Jwt.h"
#include "testing/LoopbackHttpServer.h"
#include "testing/Wait.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using tavi::Error;
using tavi::net::UrlRequest;
using tavi::testing::HttpReply;
using tavi::testing::idToken;
using tavi::testing::LoopbackHttpServer;
using tavi::testing::waitUntil;

namespace {

// Fixed time that init installs in ODRClock, so expiry derived from expires_in is the same on
// every run.
const QDateTime kNow = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);

// Default shape: a Bearer state with access token "at-1" valid for 3600 s and refresh token
// "rt-1". Tests override single fields with designated initializers.
struct StateShape {
    std::optional<QString> accessToken = QStringLiteral("at-1");
    qint64 expiresIn = 3600;
    std::optional<QString> refreshToken = QStringLiteral("rt-1");
    std::optional<QString> idToken;
    std::optional<QString> scope;
    // A reserved .invalid host; tests that need a working refresh point this at the loopback
    // server.
    QUrl tokenEndpoint{QStringLiteral("https://tokens.invalid/token")};
};

// Builds an authorization request with state "s", a response echoing that state with code "c", and
// a token response for the matching exchange request. Only the optional fields that have a value
// become token parameters.
std::shared_ptr<ODRAuthState> makeState(const StateShape &shape)
{
    const ODRServiceConfiguration configuration(QUrl(QStringLiteral("https://auth.invalid/auth")), shape.tokenEndpoint);
    const ODRAuthorizationRequest request(configuration, QStringLiteral("client"), std::nullopt, std::nullopt,
                                          QUrl(QStringLiteral("com.example:/cb")), QStringLiteral("code"),
                                          QStringLiteral("s"), std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    const ODRAuthorizationResponse authorization(
        request, {{QStringLiteral("code"), QStringLiteral("c")}, {QStringLiteral("state"), request.state().value()}});
    QVariantMap parameters{{QStringLiteral("token_type"), QStringLiteral("Bearer")},
                           {QStringLiteral("expires_in"), shape.expiresIn}};
    if (shape.accessToken)
        parameters.insert(QStringLiteral("access_token"), *shape.accessToken);
    if (shape.refreshToken)
        parameters.insert(QStringLiteral("refresh_token"), *shape.refreshToken);
    if (shape.idToken)
        parameters.insert(QStringLiteral("id_token"), *shape.idToken);
    if (shape.scope)
        parameters.insert(QStringLiteral("scope"), *shape.scope);
    const ODRTokenResponse token(authorization.tokenExchangeRequest(), parameters);
    return ODRAuthState::create(authorization, token);
}

// Records how often a completion ran and what it last received; shared so the callback and the
// test see the same record.
struct Report {
    int count = 0;
    UrlRequest request;
    std::optional<Error> error;
};

KVSFetcherAuthorizationProtocol::CompletionHandler recorder(const std::shared_ptr<Report> &report)
{
    // Each call overwrites request and error, so count is what reveals a second call.
    return [report](const UrlRequest &request, std::optional<Error> error) {
        ++report->count;
        report->request = request;
        report->error = std::move(error);
    };
}

// When asked to update an error, this delegate first calls back into the session and only then
// completes. This checks that the session can be queried while the delegate runs.
class ReplacingDelegate : public KVSAuthSessionDelegate {
public:
    std::optional<Error> replacement;
    // Weak, so the delegate holds no owning reference to the session.
    std::weak_ptr<KVSAuthSession> session;
    bool askedWhileReplacing = false;
    // Reporting true makes the session consult updateErrorForAuthSession on failures.
    bool respondsToUpdateError() const override { return true; }
    void updateErrorForAuthSession(KVSAuthSession &, const Error &,
                                   std::function<void(std::optional<Error>)> completion) override
    {
        // Asking the session back must not wait on its own lock.
        if (auto s = session.lock()) {
            s->isAuthorizingRequest(UrlRequest(QUrl(QStringLiteral("https://x.test/"))));
            askedWhileReplacing = true;
        }
        completion(replacement);
    }
};

} // namespace

class TestKvsAuthSession : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Pins the clock for each test; cleanup restores the default with an empty function.
    void init()
    {
        ODRClock::setNowFunction([] { return kNow; });
    }
    void cleanup() { ODRClock::setNowFunction({}); }

    void decidesWhichRequestsCarryTheToken_data()
    {
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<bool>("authorizeAll");
        QTest::addColumn<QString>("token");
        // -1 means the request must succeed with a Bearer header; any other value is the session
        // error code expected.
        QTest::addColumn<int>("errorCode"); // -1: authorized

        const QUrl https(QStringLiteral("https://api.test/v1"));
        const QUrl http(QStringLiteral("http://api.test/v1"));
        QTest::newRow("an https request is authorized") << https << false << "at-1" << -1;
        // The scheme check ignores case.
        QTest::newRow("a scheme differing only in case is authorized")
            << QUrl(QStringLiteral("HTTPS://api.test/v1")) << false << "at-1" << -1;
        // Among these rows only plain http is refused.
        QTest::newRow("a file URL is authorized")
            << QUrl::fromLocalFile(QStringLiteral("/tmp/x")) << false << "at-1" << -1;
        QTest::newRow("a request without a URL is authorized") << QUrl() << false << "at-1" << -1;
        // Plain http is refused with code 0 unless every request may be authorized.
        QTest::newRow("plain http keeps the token in the process") << http << false << "at-1" << 0;
        QTest::newRow("plain http is authorized when every request may be") << http << true << "at-1" << -1;
        // An empty token fails with code 1 even on https.
        QTest::newRow("an empty access token cannot authorize even https") << https << false << "" << 1;
        // A CR LF inside the token fails with the same code as plain http, and no header is set.
        QTest::newRow("a token that would end its header line authorizes nothing")
            << https << false << "at-1\r\nX-Injected: 1" << 0;
    }

    void decidesWhichRequestsCarryTheToken()
    {
        QFETCH(QUrl, url);
        QFETCH(bool, authorizeAll);
        QFETCH(QString, token);
        QFETCH(int, errorCode);

        // Only the access token varies; the token is valid for 3600 s at kNow, so no refresh
        // happens.
        auto session = KVSAuthSession::create(makeState({.accessToken = token}));
        session->setShouldAuthorizeAllRequests(authorizeAll);
        auto report = std::make_shared<Report>();
        UrlRequest request(url);
        session->authorizeRequestWithCompletion(request, recorder(report));
        // The completion may run later, so the test spins the event loop until it has run once.
        QVERIFY(waitUntil([&] { return report->count == 1; }));
        if (errorCode < 0) {
            QVERIFY(!report->error);
            // The header value is "Bearer " followed by the token's UTF-8 bytes.
            QCOMPARE(report->request.value("Authorization"), QByteArray("Bearer " + token.toUtf8()));
            QVERIFY(session->isAuthorizedRequest(report->request));
        } else {
            QVERIFY(report->error);
            QCOMPARE(report->error->domain, KVSAuthSession::errorDomain);
            QCOMPARE(report->error->code, errorCode);
            // The error carries the original, unmodified request under requestKey.
            QCOMPARE(report->error->userInfo.value(KVSAuthSession::requestKey).value<UrlRequest>(), request);
            QVERIFY(!report->request.hasValue("Authorization"));
        }
    }

    // Expired by 10 s at kNow, the token forces a refresh. The loopback endpoint answers 400
    // invalid_grant, and the completion gets the token error domain and no header.
    void aFailedRefreshDeliversTheRefreshError()
    {
        LoopbackHttpServer server;
        server.route("POST", QStringLiteral("/token"),
                     HttpReply::json(400, QJsonObject{{QStringLiteral("error"), QStringLiteral("invalid_grant")}}));
        auto session = KVSAuthSession::create(
            makeState({.expiresIn = -10, .tokenEndpoint = server.url(QStringLiteral("/token"))}));
        auto report = std::make_shared<Report>();
        session->authorizeRequestWithCompletion(UrlRequest(QUrl(QStringLiteral("https://api.test/"))),
                                                recorder(report));
        QVERIFY(waitUntil([&] { return report->count == 1; }));
        QVERIFY(report->error);
        QCOMPARE(report->error->domain, QStringLiteral("vev.odavu.oauth_token"));
        QVERIFY(!report->request.hasValue("Authorization"));
    }

    // Two requests wait on the same valid token. After both complete, the event loop is run once
    // more so any late second call would raise a count above 1.
    void oneFreshTokenAnswerSettlesEveryWaitingRequestOnce()
    {
        auto session = KVSAuthSession::create(makeState({}));
        auto first = std::make_shared<Report>();
        auto second = std::make_shared<Report>();
        session->authorizeRequestWithCompletion(UrlRequest(QUrl(QStringLiteral("https://a.test/"))), recorder(first));
        session->authorizeRequestWithCompletion(UrlRequest(QUrl(QStringLiteral("https://b.test/"))), recorder(second));
        QVERIFY(waitUntil([&] { return first->count == 1 && second->count == 1; }));
        // One zero wait plus processEvents gives queued callbacks a chance to run before the
        // counts are checked.
        QTest::qWait(0);
        QCoreApplication::processEvents();
        QCOMPARE(first->count, 1);
        QCOMPARE(second->count, 1);
        QVERIFY(first->request.hasValue("Authorization"));
        QVERIFY(second->request.hasValue("Authorization"));
    }

    // Two equal requests are queued and stop is called before either completes. Only the first
    // entry is removed, so the request is still being authorized. The second completion runs while
    // the first never does.
    void stoppingOneOfTwoEqualRequestsRemovesOnlyTheFirst()
    {
        auto session = KVSAuthSession::create(makeState({}));
        const UrlRequest request(QUrl(QStringLiteral("https://a.test/")));
        auto first = std::make_shared<Report>();
        auto second = std::make_shared<Report>();
        session->authorizeRequestWithCompletion(request, recorder(first));
        session->authorizeRequestWithCompletion(request, recorder(second));
        session->stopAuthorizationForRequest(request);
        QVERIFY(session->isAuthorizingRequest(request));
        QVERIFY(waitUntil([&] { return second->count == 1; }));
        QCOMPARE(first->count, 0);
        QVERIFY(!session->isAuthorizingRequest(request));
    }

    // Only a non-empty Authorization header is checked, whatever its scheme; setting the value to
    // empty counts as not authorized again.
    void anyNonEmptyAuthorizationHeaderCountsAsAuthorized()
    {
        auto session = KVSAuthSession::create(makeState({}));
        UrlRequest request(QUrl(QStringLiteral("https://a.test/")));
        QVERIFY(!session->isAuthorizedRequest(request));
        request.setValue(QByteArrayLiteral("Basic abc"), "Authorization");
        QVERIFY(session->isAuthorizedRequest(request));
        request.setValue(QByteArray(), "Authorization");
        QVERIFY(!session->isAuthorizedRequest(request));
    }

    // With a refresh token, priming returns true and the next authorization hits the endpoint
    // exactly once, using "at-2". Without one it returns false and the still-valid "at-1" is used
    // with no refresh.
    void primingForRefreshAnswersWhetherARefreshCanHappen()
    {
        LoopbackHttpServer server;
        server.route("POST", QStringLiteral("/token"),
                     HttpReply::json(200, QJsonObject{{QStringLiteral("access_token"), QStringLiteral("at-2")},
                                                      {QStringLiteral("token_type"), QStringLiteral("Bearer")},
                                                      {QStringLiteral("expires_in"), 3600}}));
        auto withRefresh = KVSAuthSession::create(makeState({.tokenEndpoint = server.url(QStringLiteral("/token"))}));
        QCOMPARE(withRefresh->primeForRefresh(), std::optional<bool>(true));
        // Marked for refresh: the next fresh-token action goes to the token endpoint.
        auto report = std::make_shared<Report>();
        withRefresh->authorizeRequestWithCompletion(UrlRequest(QUrl(QStringLiteral("https://a.test/"))),
                                                    recorder(report));
        QVERIFY(waitUntil([&] { return report->count == 1; }));
        QCOMPARE(server.requestCount(), 1);
        QCOMPARE(report->request.value("Authorization"), QByteArray("Bearer at-2"));

        auto without = KVSAuthSession::create(makeState({.refreshToken = std::nullopt}));
        QCOMPARE(without->primeForRefresh(), std::optional<bool>(false));
        auto unchanged = std::make_shared<Report>();
        without->authorizeRequestWithCompletion(UrlRequest(QUrl(QStringLiteral("https://a.test/"))),
                                                recorder(unchanged));
        QVERIFY(waitUntil([&] { return unchanged->count == 1; }));
        QCOMPARE(unchanged->request.value("Authorization"), QByteArray("Bearer at-1"));
    }

    // Plain http makes authorization fail, so the delegate is consulted. A nullopt replacement
    // keeps cannotAuthorizeRequest, and a set replacement is what the completion receives.
    void theDelegateMayReplaceAnErrorWithoutDeadlocking()
    {
        auto session = KVSAuthSession::create(makeState({}));
        auto delegate = std::make_shared<ReplacingDelegate>();
        delegate->session = session;
        session->setDelegate(delegate);

        auto kept = std::make_shared<Report>();
        session->authorizeRequestWithCompletion(UrlRequest(QUrl(QStringLiteral("http://a.test/"))), recorder(kept));
        QVERIFY(waitUntil([&] { return kept->count == 1; }));
        // Set only after the call back into the session returned, so it shows the callback did not
        // block.
        QVERIFY(delegate->askedWhileReplacing);
        QCOMPARE(kept->error->code, KVSAuthSession::cannotAuthorizeRequest);

        delegate->replacement = Error(QStringLiteral("app"), 7);
        auto replaced = std::make_shared<Report>();
        session->authorizeRequestWithCompletion(UrlRequest(QUrl(QStringLiteral("http://a.test/"))), recorder(replaced));
        QVERIFY(waitUntil([&] { return replaced->count == 1; }));
        QCOMPARE(replaced->error, std::optional<Error>(Error(QStringLiteral("app"), 7)));
    }

    // Both a boolean true and the text "true" count. A number is not read, and with no stored
    // value the flag stays false.
    void theEmailFlagReadsStringAndBooleanClaims_data()
    {
        QTest::addColumn<QJsonValue>("claim");
        QTest::addColumn<bool>("verified");
        QTest::newRow("a boolean true claim counts") << QJsonValue(true) << true;
        QTest::newRow("a boolean false claim does not") << QJsonValue(false) << false;
        QTest::newRow("the text true counts") << QJsonValue(QStringLiteral("true")) << true;
        QTest::newRow("the text no does not") << QJsonValue(QStringLiteral("no")) << false;
        QTest::newRow("a number leaves the given value") << QJsonValue(1) << false;
    }

    void theEmailFlagReadsStringAndBooleanClaims()
    {
        QFETCH(QJsonValue, claim);
        QFETCH(bool, verified);
        // Claims are sub, email and the email_verified value under test, in a token made at kNow.
        const QString token = idToken({{QStringLiteral("sub"), QStringLiteral("u1")},
                                       {QStringLiteral("email"), QStringLiteral("a@b.test")},
                                       {QStringLiteral("email_verified"), claim}},
                                      kNow);
        auto session = KVSAuthSession::create(makeState({.idToken = token}));
        QCOMPARE(session->userEmailIsVerified(), verified);
        // The user ID comes from the sub claim.
        QCOMPARE(session->userID(), std::optional<QString>(QStringLiteral("u1")));
    }

    void archivingKeepsTheStateAndLetsTheClaimsWin()
    {
        const QString token = idToken(
            {{QStringLiteral("sub"), QStringLiteral("u1")}, {QStringLiteral("email"), QStringLiteral("a@b.test")}},
            kNow);
        auto session = KVSAuthSession::create(makeState({.idToken = token}), QStringLiteral("Google"),
                                              QStringLiteral("other"), QStringLiteral("x@y.test"), QStringLiteral("1"));
        const QByteArray data = session->archive().archivedData();
        // The reader accepts only the session's class name.
        const auto root = tavi::KeyedArchiveReader::fromArchivedData(data, {KVSAuthSession::className});
        QVERIFY(root);
        auto decoded = KVSAuthSession::decodeWithCoder(*root);
        QVERIFY(decoded);
        QCOMPARE(decoded->userID(), std::optional<QString>(QStringLiteral("u1")));
        QCOMPARE(decoded->userEmail(), QStringLiteral("a@b.test"));
        QCOMPARE(decoded->serviceProvider(), std::optional<QString>(QStringLiteral("Google")));
        QVERIFY(decoded->userEmailIsVerified());
        QCOMPARE(decoded->authState()->refreshToken(), std::optional<QString>(QStringLiteral("rt-1")));

        // An archive with a user ID but no auth state decodes to null.
        tavi::KeyedArchiveWriter noState(KVSAuthSession::className);
        noState.encodeString(QStringLiteral("userID"), QStringLiteral("u"));
        QVERIFY(!KVSAuthSession::decodeWithCoder(tavi::KeyedArchiveReader(noState.map())));
    }

    // The older persistence string.

    void writesPairsInKeyOrderWithEveryReservedCharacterEscaped()
    {
        // The values hit '/', ':', '%', '#', '[', ']' and a space, escaped as %2F, %3A, %25, %23,
        // %5B, %5D and %20. Escaping '%' as %25 is what lets "r%41" come back unchanged. The
        // provider is nullopt and no ID token is present, so only four pairs are written.
        auto session = KVSAuthSession::create(makeState({.accessToken = QStringLiteral("a/b:c"),
                                                         .refreshToken = QStringLiteral("r%41#[x]"),
                                                         .scope = QStringLiteral("email profile")}),
                                              std::nullopt, QStringLiteral("u1"));
        const auto text = KVSOAuth2Compatibility::persistenceResponseStringForAuthSession(*session);
        QCOMPARE(text, std::optional<QString>(QStringLiteral(
                           "access_token=a%2Fb%3Ac&refresh_token=r%2541%23%5Bx%5D&scope=email%20profile&userID=u1")));

        // Reading the string back restores the refresh token, the scope and the user ID.
        auto back = KVSOAuth2Compatibility::authSessionForPersistenceString(
            *text, QUrl(QStringLiteral("https://t.test/token")), QStringLiteral("com.example:/cb"),
            QStringLiteral("client"), std::nullopt, nullptr);
        QVERIFY(back);
        QCOMPARE(back->authState()->refreshToken(), std::optional<QString>(QStringLiteral("r%41#[x]")));
        QCOMPARE(back->authState()->scope(), std::optional<QString>(QStringLiteral("email profile")));
        QCOMPARE(back->userID(), std::optional<QString>(QStringLiteral("u1")));
    }

    void readsBackIdentityAndMarksTheStateForRefresh()
    {
        // The string has no access token. The escaped '@' decodes and the text "true" reads as
        // verified.
        auto back = KVSOAuth2Compatibility::authSessionForPersistenceString(
            QStringLiteral("refresh_token=r1&serviceProvider=Google&userEmail=a%40b.test&userEmailIsVerified=true"),
            QUrl(QStringLiteral("https://t.test/token")), QStringLiteral("com.example:/cb"), QStringLiteral("client"),
            QStringLiteral("secret"), nullptr);
        QVERIFY(back);
        QCOMPARE(back->userEmail(), QStringLiteral("a@b.test"));
        QVERIFY(back->userEmailIsVerified());
        QCOMPARE(back->serviceProvider(), std::optional<QString>(QStringLiteral("Google")));
        // Marked for refresh: the next action tries the token endpoint rather than
        // handing out whatever was stored.
        auto report = std::make_shared<Report>();
        back->authorizeRequestWithCompletion(UrlRequest(QUrl(QStringLiteral("https://a.test/"))), recorder(report));
        QVERIFY(waitUntil([&] { return report->count == 1; }));
        QVERIFY(report->error);
        QVERIFY(!report->request.hasValue("Authorization"));
    }

    void parsesOddComponents()
    {
        // The input holds one component of each kind: several '=' signs, no '=' at all, a repeated
        // key and an escape that is not hex.
        const auto pairs = KVSOAuth2Compatibility::parsePairs(QStringLiteral("a=b=c&abc&k=1&k=2&bad=%zz"));
        QCOMPARE(pairs.value(QStringLiteral("a")), QStringLiteral("c"));
        QCOMPARE(pairs.value(QStringLiteral("abc")), QStringLiteral("abc"));
        QCOMPARE(pairs.value(QStringLiteral("k")), QStringLiteral("1"));
        QVERIFY(!pairs.contains(QStringLiteral("bad")));
    }

    void anEmptyRedirectURIBuildsNothing()
    {
        // An empty redirect URI yields nullptr, and the error carries the empty URI.
        Error error;
        QVERIFY(!KVSOAuth2Compatibility::authSessionForPersistenceString(
            QStringLiteral("scope=a"), QUrl(QStringLiteral("https://t.test/token")), QString(),
            QStringLiteral("client"), std::nullopt, &error));
        QCOMPARE(error, KVSKeychainError::redirectURINotURL(QString()));
    }

    void writesOnlyWhatHasAValue()
    {
        // Without access or refresh token only the scope is written. With no scope as well,
        // nothing has a value and the result is nullopt.
        auto scopeOnly = KVSAuthSession::create(
            makeState({.accessToken = std::nullopt, .refreshToken = std::nullopt, .scope = QStringLiteral("email")}));
        QCOMPARE(KVSOAuth2Compatibility::persistenceResponseStringForAuthSession(*scopeOnly),
                 std::optional<QString>(QStringLiteral("scope=email")));
        auto empty = KVSAuthSession::create(makeState({.accessToken = std::nullopt, .refreshToken = std::nullopt}));
        QCOMPARE(KVSOAuth2Compatibility::persistenceResponseStringForAuthSession(*empty), std::nullopt);
    }
};

// Runs the tests with an event loop but no GUI, which the asynchronous completions and the
// loopback server need.
QTEST_GUILESS_MAIN(TestKvsAuthSession)
#include "tst_kvs_auth_session.moc"
