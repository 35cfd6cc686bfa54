// The authorization service and state against a loopback token server: redirects,
// token and registration answers, discovery, ID-token checks and refresh.
#include "Odavu/ODRAuthState.h"
#include "Odavu/ODRAuthorizationService.h"
#include "Odavu/ODRClock.h"
#include "Odavu/ODRErrorUtilities.h"
#include "Odavu/ODRTokenUtilities.h"
#include "Odavu/ODRURLSessionProvider.h"
#include "testing/Jwt.h"
#include "testing/LoopbackHttpServer.h"
#include "testing/Wait.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QTest>
#include <QThread>

#include <atomic>

using tavi::Error;
using tavi::testing::HttpReply;
using tavi::testing::jwt;
using tavi::testing::LoopbackHttpServer;
using tavi::testing::waitUntil;

namespace {
// Fixed instant that init pins the library clock to. Token expiries and ID-token time checks are
// all computed against it, so results do not depend on when the test runs.
const QDateTime kNow = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);
const QUrl kRedirect(QStringLiteral("ghi.def.abc:/oauth2callback"));
const QString kClient = QStringLiteral("abc.def.ghi");

// Claims that pass every ID-token check: kClient as audience, issued at kNow and expiring 3600
// seconds later. idTokenChecks alters one claim at a time from this baseline.
QJsonObject claims(const QString &issuer, const QString &nonce)
{
    return QJsonObject{{QStringLiteral("iss"), issuer},
                       {QStringLiteral("sub"), QStringLiteral("user1")},
                       {QStringLiteral("aud"), kClient},
                       {QStringLiteral("exp"), kNow.toSecsSinceEpoch() + 3600},
                       {QStringLiteral("iat"), kNow.toSecsSinceEpoch()},
                       {QStringLiteral("nonce"), nonce}};
}

// A user agent that shows nothing: the test plays the browser.
class FakeUserAgent : public ODRExternalUserAgent {
public:
    // Records the URL the library asks to show. Setting answer to false makes presenting fail, as
    // userAgentThatCannotShowFailsTheFlow needs.
    bool presentExternalUserAgentRequest(const ODRExternalUserAgentRequest &request,
                                         const std::shared_ptr<ODRExternalUserAgentSession> &) override
    {
        presentedURL = request.externalUserAgentRequestURL();
        return answer;
    }
    // Counts dismissals and runs the completion at once, so a resumed flow finishes within the
    // resume call and tests can check it without waiting.
    void dismissExternalUserAgentAnimated(bool, std::function<void()> completion) override
    {
        ++dismissals;
        if (completion)
            completion();
    }
    bool answer = true;
    QUrl presentedURL;
    int dismissals = 0;
};

// Collects one asynchronous answer. called ends waits and calls proves the callback fired only
// once. The callback captures this, so an Outcome must stay in place until its request has
// answered.
template<typename T>
struct Outcome {
    bool called = false;
    int calls = 0;
    std::optional<T> value;
    std::optional<Error> error;
    auto callback()
    {
        return [this](std::optional<T> v, std::optional<Error> e) {
            called = true;
            ++calls;
            value = std::move(v);
            error = std::move(e);
        };
    }
};

// Counts state changes and sorts reported errors into authorization and transient lists, which
// refreshOutcomes compares.
class Delegates : public ODRAuthStateChangeDelegate, public ODRAuthStateErrorDelegate {
public:
    void didChangeState(ODRAuthState &) override { ++changes; }
    void didEncounterAuthorizationError(ODRAuthState &, const Error &error) override
    {
        authorizationErrors.append(error);
    }
    void didEncounterTransientError(ODRAuthState &, const Error &error) override { transientErrors.append(error); }
    int changes = 0;
    QList<Error> authorizationErrors;
    QList<Error> transientErrors;
};
} // namespace

class TestOdavuService : public QObject {
    Q_OBJECT

private:
    // A fresh server per test, made in init and destroyed in cleanup, so routes and request counts
    // never carry over between tests.
    std::unique_ptr<LoopbackHttpServer> m_server;

    // Puts the authorization, token and registration endpoints on the loopback server. withIssuer
    // chooses whether the server's root URL is set as issuer or left absent.
    ODRServiceConfiguration configuration(bool withIssuer = true) const
    {
        return ODRServiceConfiguration(m_server->url(QStringLiteral("/auth")), m_server->url(QStringLiteral("/token")),
                                       withIssuer ? std::optional<QUrl>(m_server->url()) : std::nullopt,
                                       m_server->url(QStringLiteral("/register")));
    }

    ODRAuthorizationRequest authorizationRequest(bool withIssuer = true) const
    {
        return ODRAuthorizationRequest::withScopes(configuration(withIssuer), kClient, {QStringLiteral("openid")},
                                                   kRedirect, QStringLiteral("code"));
    }

    // A response as the redirect would carry it: code the-code and the request's own generated
    // state, so the state check passes.
    ODRAuthorizationResponse authorizationResponse(bool withIssuer = true) const
    {
        const ODRAuthorizationRequest request = authorizationRequest(withIssuer);
        return ODRAuthorizationResponse(request, {{QStringLiteral("code"), QStringLiteral("the-code")},
                                                  {QStringLiteral("state"), *request.state()}});
    }

    // Runs the code exchange for the response and waits with waitUntil's default limit. The wait's
    // result is ignored, so callers check called themselves.
    Outcome<ODRTokenResponse> exchange(const ODRAuthorizationResponse &response)
    {
        Outcome<ODRTokenResponse> outcome;
        ODRAuthorizationService::performTokenRequest(response.tokenExchangeRequest(), response, outcome.callback());
        waitUntil([&] { return outcome.called; });
        return outcome;
    }

private Q_SLOTS:
    void init()
    {
        // Every test sees kNow as the current time and starts from a default HTTP session; the
        // time-out tests replace that session with tuned ones.
        ODRClock::setNowFunction([] { return kNow; });
        ODRURLSessionProvider::setSession(std::make_shared<ODRHTTPSession>());
        m_server = std::make_unique<LoopbackHttpServer>();
    }

    void cleanup()
    {
        // Destroys the server so its routes and recorded requests do not reach the next test.
        m_server.reset();
        ODRClock::setNowFunction({});
    }

    // Rows for redirect matching. Query, fragment and scheme case are ignored, and dot segments
    // are resolved, so /a/../cb becomes /cb; path, port and host must agree.
    void redirectMatching_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("redirect");
        QTest::addColumn<bool>("matches");
        QTest::newRow("an extra query and fragment still match") << "ghi.def.abc:/oauth2callback?code=1#x"
                                                                 << "ghi.def.abc:/oauth2callback" << true;
        QTest::newRow("schemes differing in case match") << "GHI.def.abc:/oauth2callback"
                                                         << "ghi.def.abc:/oauth2callback" << true;
        QTest::newRow("another path does not match") << "ghi.def.abc:/other"
                                                     << "ghi.def.abc:/oauth2callback" << false;
        QTest::newRow("another port does not match") << "http://127.0.0.1:81/cb"
                                                     << "http://127.0.0.1:80/cb" << false;
        QTest::newRow("another host does not match") << "http://127.0.0.2/cb"
                                                     << "http://127.0.0.1/cb" << false;
        QTest::newRow("dot segments are normalised") << "http://127.0.0.1/a/../cb"
                                                     << "http://127.0.0.1/cb" << true;
    }

    void redirectMatching()
    {
        QFETCH(QString, url);
        QFETCH(QString, redirect);
        QFETCH(bool, matches);
        QCOMPARE(ODRAuthorizationService::URLMatchesRedirectionURL(QUrl(url), QUrl(redirect)), matches);
    }

    // $STATE stands for the request's generated state and is substituted in the test. An answer
    // with error=access_denied and no state still maps to access_denied, not to a state mismatch.
    void redirectIsParsedOnceAndChecked_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("domain");
        QTest::addColumn<qint64>("code");
        QTest::newRow("the right state gives a response") << "code=c&state=$STATE" << QString() << qint64(0);
        QTest::newRow("another state is a client error")
            << "code=c&state=evil" << ODRErrorDomainOAuthAuthorization << qint64(ODROAuthErrorClientError);
        QTest::newRow("access_denied without state is an OAuth error")
            << "error=access_denied" << ODRErrorDomainOAuthAuthorization << qint64(ODROAuthErrorAccessDenied);
    }

    void redirectIsParsedOnceAndChecked()
    {
        QFETCH(QString, query);
        QFETCH(QString, domain);
        QFETCH(qint64, code);
        auto agent = std::make_shared<FakeUserAgent>();
        const ODRAuthorizationRequest request = authorizationRequest();
        Outcome<ODRAuthorizationResponse> outcome;
        // Presenting must hand the agent exactly the request's authorization URL.
        auto session = ODRAuthorizationService::presentAuthorizationRequest(request, agent, outcome.callback());
        QCOMPARE(agent->presentedURL, request.authorizationRequestURL());
        QUrl redirect = kRedirect;
        redirect.setQuery(QString(query).replace(QStringLiteral("$STATE"), *request.state()));
        // A matching redirect ends the flow: the agent is dismissed once and the callback fires
        // with either a response or the row's error.
        QVERIFY(session->resumeExternalUserAgentFlowWithURL(redirect));
        QCOMPARE(agent->dismissals, 1);
        QVERIFY(outcome.called);
        if (domain.isEmpty()) {
            QVERIFY(!outcome.error);
            QCOMPARE(outcome.value->authorizationCode(), QStringLiteral("c"));
        } else {
            QVERIFY(!outcome.value);
            QCOMPARE(outcome.error->domain, domain);
            QCOMPARE(outcome.error->code, code);
        }

        // A second resume with the same URL finds no pending flow, and the callback count stays at
        // one, so a redirect is consumed only once.
        Error error;
        QVERIFY(!session->resumeExternalUserAgentFlowWithURL(redirect, &error));
        QCOMPARE(error.code, ODRGeneralErrorNoPendingAuthorizationFlow);
        QCOMPARE(outcome.calls, 1);
    }

    // A request built without a state is accepted with a redirect that carries none; absence on
    // both sides counts as a match.
    void absentStatesOnBothSidesPass()
    {
        const ODRAuthorizationRequest request(configuration(), kClient, std::nullopt, std::nullopt, kRedirect,
                                              QStringLiteral("code"), std::nullopt, std::nullopt, std::nullopt,
                                              std::nullopt, std::nullopt);
        Outcome<ODRAuthorizationResponse> outcome;
        auto session = ODRAuthorizationService::presentAuthorizationRequest(request, std::make_shared<FakeUserAgent>(),
                                                                            outcome.callback());
        QVERIFY(
            session->resumeExternalUserAgentFlowWithURL(QUrl(QStringLiteral("ghi.def.abc:/oauth2callback?code=x"))));
        QVERIFY(outcome.value);
    }

    // A URL on another path is refused with RedirectURIMismatch but leaves the flow pending. The
    // callback has not fired, and only cancel ends the flow, with UserCanceledFlow and its
    // message.
    void foreignURLIsRefusedAndTheFlowStaysOpen()
    {
        Outcome<ODRAuthorizationResponse> outcome;
        auto session = ODRAuthorizationService::presentAuthorizationRequest(
            authorizationRequest(), std::make_shared<FakeUserAgent>(), outcome.callback());
        Error error;
        QVERIFY(!session->resumeExternalUserAgentFlowWithURL(QUrl(QStringLiteral("ghi.def.abc:/elsewhere?code=x")),
                                                             &error));
        QCOMPARE(error.code, ODRGeneralErrorRedirectURIMismatch);
        QCOMPARE(error.localizedDescription(), QStringLiteral("URL does not match the expected redirect URI."));
        QVERIFY(!outcome.called);
        session->cancel();
        QCOMPARE(outcome.error->code, ODRGeneralErrorUserCanceledFlow);
        QCOMPARE(outcome.error->localizedDescription(), QStringLiteral("Authorization flow was cancelled."));
    }

    // When the agent cannot present, the flow fails inside presentAuthorizationRequest itself,
    // with no wait, giving the SafariOpen code and its message.
    void userAgentThatCannotShowFailsTheFlow()
    {
        auto agent = std::make_shared<FakeUserAgent>();
        agent->answer = false;
        Outcome<ODRAuthorizationResponse> outcome;
        ODRAuthorizationService::presentAuthorizationRequest(authorizationRequest(), agent, outcome.callback());
        QCOMPARE(outcome.error->code, ODRGeneralErrorSafariOpen);
        QCOMPARE(outcome.error->localizedDescription(), QStringLiteral("Unable to open your web browser."));
    }

    // An end-session redirect carrying error=x is still a response, with the error kept among its
    // additional parameters; only the matching state s1 is needed.
    void endSessionRedirectWithErrorIsAResponse()
    {
        const ODREndSessionRequest request(ODRServiceConfiguration(m_server->url(), m_server->url(), std::nullopt,
                                                                   std::nullopt, m_server->url(QStringLiteral("/end"))),
                                           QStringLiteral("hint"), kRedirect, QStringLiteral("s1"));
        Outcome<ODREndSessionResponse> outcome;
        auto session = ODRAuthorizationService::presentEndSessionRequest(request, std::make_shared<FakeUserAgent>(),
                                                                         outcome.callback());
        QVERIFY(session->resumeExternalUserAgentFlowWithURL(
            QUrl(QStringLiteral("ghi.def.abc:/oauth2callback?state=s1&error=x"))));
        QVERIFY(outcome.value);
        QCOMPARE(outcome.value->additionalParameters().value(QStringLiteral("error")).toString(), QStringLiteral("x"));

        // Cancelling an end-session flow gives UserCanceledFlow without a localized description,
        // unlike a cancelled authorization flow.
        Outcome<ODREndSessionResponse> cancelled;
        ODRAuthorizationService::presentEndSessionRequest(request, std::make_shared<FakeUserAgent>(),
                                                          cancelled.callback())
            ->cancel();
        QCOMPARE(cancelled.error->code, ODRGeneralErrorUserCanceledFlow);
        QVERIFY(!cancelled.error->userInfo.contains(Error::localizedDescriptionKey));
    }

    // Each row pairs a token-endpoint reply with the error it must become. Only a 400 with an
    // OAuth body is an OAuth token error; other statuses are server errors even with an OAuth
    // body. An unparseable 200 is a JSON error, and transport failures are network errors.
    void tokenEndpointFailures_data()
    {
        QTest::addColumn<HttpReply>("reply");
        QTest::addColumn<QString>("domain");
        QTest::addColumn<qint64>("code");
        QTest::newRow("400 invalid_grant is an OAuth token error")
            << HttpReply::json(400, QJsonObject{{QStringLiteral("error"), QStringLiteral("invalid_grant")}})
            << ODRErrorDomainOAuthToken << qint64(ODROAuthErrorInvalidGrant);
        QTest::newRow("400 with a body that is not JSON is a server error")
            << HttpReply::bytes(400, "nope") << ODRErrorDomainGeneral << qint64(ODRGeneralErrorServer);
        QTest::newRow("500 with an OAuth body is a server error")
            << HttpReply::json(500, QJsonObject{{QStringLiteral("error"), QStringLiteral("server_error")}})
            << ODRErrorDomainGeneral << qint64(ODRGeneralErrorServer);
        QTest::newRow("200 with a body that is not JSON is a JSON error")
            << HttpReply::bytes(200, "<html>") << ODRErrorDomainGeneral << qint64(ODRGeneralErrorJSONDeserialization);
        // The Location points at /elsewhere, which the test routes to a success. Following the
        // redirect would therefore have produced a response, and requests to that path are
        // counted.
        QTest::newRow("a redirect is not followed and is a server error")
            << HttpReply::empty(302).withHeader("Location", "/elsewhere") << ODRErrorDomainGeneral
            << qint64(ODRGeneralErrorServer);
        QTest::newRow("a closed connection is a network error")
            << HttpReply::closeWithoutReply() << ODRErrorDomainGeneral << qint64(ODRGeneralErrorNetwork);
        // The status arrives but the connection drops partway through the body. This must be
        // reported as a network failure, not handed to the JSON parser as a short document.
        QTest::newRow("an answer cut off after its status is a network error, not a JSON one")
            << HttpReply::dropMidBody(200, R"({"access_token":"a","token_type":"Bearer"})", 12) << ODRErrorDomainGeneral
            << qint64(ODRGeneralErrorNetwork);
        // x.y has only two dot-separated parts and cannot be parsed as an ID token.
        QTest::newRow("an ID token that does not parse")
            << HttpReply::json(200, QJsonObject{{QStringLiteral("access_token"), QStringLiteral("a")},
                                                {QStringLiteral("id_token"), QStringLiteral("x.y")}})
            << ODRErrorDomainGeneral << qint64(ODRGeneralErrorIDTokenParsing);
    }

    void tokenEndpointFailures()
    {
        QFETCH(HttpReply, reply);
        QFETCH(QString, domain);
        QFETCH(qint64, code);
        m_server->route("POST", QStringLiteral("/token"), reply);
        // Success route for the 302 row's Location. requestsTo below must stay at zero, proving
        // that redirects from the token endpoint are not followed.
        m_server->route("POST", QStringLiteral("/elsewhere"), HttpReply::json(200, QJsonObject{}));
        const auto outcome = exchange(authorizationResponse());
        QVERIFY(outcome.called);
        QVERIFY(!outcome.value);
        QCOMPARE(outcome.error->domain, domain);
        QCOMPARE(outcome.error->code, code);
        QCOMPARE(m_server->requestsTo(QStringLiteral("/elsewhere")).size(), 0);
        // An OAuth token error wraps the HTTP-level error as its underlying error.
        if (domain == ODRErrorDomainOAuthToken)
            QCOMPARE(ODRErrorUtilities::underlyingError(*outcome.error)->domain, ODRErrorDomainHTTP);
    }

    // change encodes the alteration: iat=N or exp=N moves that claim N seconds from kNow, and
    // other values name the claim to replace. iat may lie at most 600 seconds from now either way,
    // so 599 passes and 601 fails. An empty description means the token must pass.
    void idTokenChecks_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("description");
        QTest::newRow("a matching token passes") << ""
                                                 << "";
        QTest::newRow("issued 599 seconds ago passes") << "iat=-599"
                                                       << "";
        QTest::newRow("issued 601 seconds ago fails")
            << "iat=-601"
            << "Issued at time is more than 600 seconds before or after the current time";
        QTest::newRow("issued 601 seconds ahead fails")
            << "iat=601"
            << "Issued at time is more than 600 seconds before or after the current time";
        QTest::newRow("expired one second ago fails") << "exp=-1"
                                                      << "ID Token expired";
        QTest::newRow("another issuer fails") << "iss"
                                              << "Issuer mismatch";
        QTest::newRow("another audience fails") << "aud"
                                                << "Audience mismatch";
        // An audience naming another client still passes when azp names this client.
        QTest::newRow("another audience with this client as authorized party passes") << "azp"
                                                                                      << "";
        QTest::newRow("another nonce fails") << "nonce"
                                             << "Nonce mismatch";
    }

    void idTokenChecks()
    {
        QFETCH(QString, change);
        QFETCH(QString, description);
        const ODRAuthorizationResponse response = authorizationResponse();
        QJsonObject c = claims(m_server->url().toString(), *response.request().nonce());
        // For iat=-601, mid(4) is -601, so iat becomes kNow minus 601 seconds, one second outside
        // the 600-second window.
        if (change.startsWith(QStringLiteral("iat=")))
            c[QStringLiteral("iat")] = kNow.toSecsSinceEpoch() + change.mid(4).toLongLong();
        if (change.startsWith(QStringLiteral("exp=")))
            c[QStringLiteral("exp")] = kNow.toSecsSinceEpoch() + change.mid(4).toLongLong();
        if (change == QStringLiteral("iss"))
            c[QStringLiteral("iss")] = QStringLiteral("https://other.example");
        // The azp row also needs the foreign audience. The next step then adds azp, so that claim
        // alone is what makes the token pass.
        if (change == QStringLiteral("aud") || change == QStringLiteral("azp"))
            c[QStringLiteral("aud")] = QJsonArray{QStringLiteral("server-client")};
        if (change == QStringLiteral("azp"))
            c[QStringLiteral("azp")] = kClient;
        if (change == QStringLiteral("nonce"))
            c[QStringLiteral("nonce")] = QStringLiteral("replayed");
        m_server->route("POST", QStringLiteral("/token"),
                        HttpReply::json(200, QJsonObject{{QStringLiteral("access_token"), QStringLiteral("at")},
                                                         {QStringLiteral("id_token"), jwt(c)}}));
        // A passing token yields the access token at; a failing one gives IDTokenFailedValidation
        // with the row's description.
        const auto outcome = exchange(response);
        QVERIFY(outcome.called);
        if (description.isEmpty()) {
            QVERIFY2(!outcome.error, qPrintable(outcome.error ? outcome.error->localizedDescription() : QString()));
            QCOMPARE(outcome.value->accessToken(), QStringLiteral("at"));
        } else {
            QCOMPARE(outcome.error->code, ODRGeneralErrorIDTokenFailedValidation);
            QCOMPARE(outcome.error->localizedDescription(), description);
        }
    }

    // Two refreshes against one route, answered in order. The first ID token carries the nonce
    // other, which a refresh does not compare. The second answer has no ID token, so none is
    // checked.
    void refreshSkipsTheNonceAndAnAbsentIDTokenIsNotChecked()
    {
        const ODRAuthorizationResponse response = authorizationResponse();
        m_server->route(
            "POST", QStringLiteral("/token"),
            QList<HttpReply>{
                HttpReply::json(200, QJsonObject{{QStringLiteral("access_token"), QStringLiteral("a")},
                                                 {QStringLiteral("id_token"),
                                                  jwt(claims(m_server->url().toString(), QStringLiteral("other")))}}),
                HttpReply::json(200, QJsonObject{{QStringLiteral("access_token"), QStringLiteral("b")}})});
        // A refresh-token grant for kClient with refresh token rt, sent alongside the earlier
        // authorization response.
        const ODRTokenRequest refresh(response.request().configuration(), ODRGrantTypeRefreshToken, std::nullopt,
                                      std::nullopt, kClient, std::nullopt, std::nullopt, QStringLiteral("rt"),
                                      std::nullopt);
        // Each iteration consumes the next queued reply, so the first gets a and the second b.
        for (const char *expected : {"a", "b"}) {
            Outcome<ODRTokenResponse> outcome;
            ODRAuthorizationService::performTokenRequest(refresh, response, outcome.callback());
            QVERIFY(!outcome.called); // never inline
            QVERIFY(waitUntil([&] { return outcome.called; }));
            QCOMPARE(outcome.value->accessToken(), QString::fromLatin1(expected));
        }
    }

    // Discovery failures surface as network errors whose description names the well-known URL; the
    // test fills in %1.
    void discovery_data()
    {
        QTest::addColumn<HttpReply>("reply");
        QTest::addColumn<QString>("description");
        QTest::newRow("a 404 is a network error")
            << HttpReply::notFound() << "Non-200 HTTP response (404) fetching discovery document '%1'.";
        // The document holds only issuer, and the missing field reported is
        // authorization_endpoint.
        QTest::newRow("a document without jwks_uri is a network error")
            << HttpReply::json(200, QJsonObject{{QStringLiteral("issuer"), QStringLiteral("https://x")}})
            << "JSON error parsing document at '%1': Missing field: authorization_endpoint";
    }

    // The issuer has the path /tenant, so the document is fetched from
    // /tenant/.well-known/openid-configuration, and that full URL is substituted for %1.
    void discovery()
    {
        QFETCH(HttpReply, reply);
        QFETCH(QString, description);
        m_server->route("GET", QStringLiteral("/tenant/.well-known/openid-configuration"), reply);
        Outcome<ODRServiceConfiguration> outcome;
        ODRAuthorizationService::discoverServiceConfigurationForIssuer(m_server->url(QStringLiteral("/tenant")),
                                                                       outcome.callback());
        QVERIFY(waitUntil([&] { return outcome.called; }));
        QCOMPARE(outcome.error->code, ODRGeneralErrorNetwork);
        QCOMPARE(outcome.error->localizedDescription(),
                 description.arg(m_server->url(QStringLiteral("/tenant/.well-known/openid-configuration")).toString()));
    }

    // Discovery follows a 301 from the well-known path to /moved and uses the document found
    // there, whereas the token-endpoint tests show that token requests do not follow redirects.
    void discoveryFollowsARedirect()
    {
        const QJsonObject document{
            {QStringLiteral("issuer"), m_server->url().toString()},
            {QStringLiteral("authorization_endpoint"), m_server->url(QStringLiteral("/auth")).toString()},
            {QStringLiteral("token_endpoint"), m_server->url(QStringLiteral("/token")).toString()},
            {QStringLiteral("jwks_uri"), m_server->url(QStringLiteral("/jwks")).toString()},
            {QStringLiteral("response_types_supported"), QJsonArray{QStringLiteral("code")}},
            {QStringLiteral("subject_types_supported"), QJsonArray{QStringLiteral("public")}},
            {QStringLiteral("id_token_signing_alg_values_supported"), QJsonArray{QStringLiteral("RS256")}}};
        m_server->route("GET", QStringLiteral("/.well-known/openid-configuration"),
                        HttpReply::empty(301).withHeader("Location", "/moved"));
        m_server->route("GET", QStringLiteral("/moved"), HttpReply::json(200, document));
        Outcome<ODRServiceConfiguration> outcome;
        ODRAuthorizationService::discoverServiceConfigurationForIssuer(m_server->url(), outcome.callback());
        QVERIFY(waitUntil([&] { return outcome.called; }));
        QVERIFY(outcome.value);
        QCOMPARE(outcome.value->tokenEndpoint(), m_server->url(QStringLiteral("/token")));
        QCOMPARE(outcome.value->issuer(), m_server->url());
    }

    // Each row swaps one document entry. Another issuer, http endpoints on other hosts and a file
    // URL are refused, with a message starting Issuer mismatch or Insecure URL plus the key. $BASE
    // becomes the server's URL, so the last row's http endpoint is on loopback and passes.
    void discoveryRefusesADocumentThatCouldMisdirectTheSignIn_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value"); // $BASE is the server's address
        QTest::addColumn<QString>("problem");
        QTest::newRow("another issuer") << "issuer"
                                        << "https://elsewhere.test"
                                        << "Issuer mismatch";
        QTest::newRow("a token endpoint in the clear") << "token_endpoint"
                                                       << "http://tokens.example.test/token"
                                                       << "Insecure URL: token_endpoint";
        QTest::newRow("an authorization page that is a file") << "authorization_endpoint"
                                                              << "file:///etc/passwd"
                                                              << "Insecure URL: authorization_endpoint";
        QTest::newRow("a userinfo endpoint in the clear") << "userinfo_endpoint"
                                                          << "http://api.example.test/userinfo"
                                                          << "Insecure URL: userinfo_endpoint";
        QTest::newRow("loopback endpoints in the clear are accepted") << "token_endpoint"
                                                                      << "$BASE/other-token"
                                                                      << "";
    }

    void discoveryRefusesADocumentThatCouldMisdirectTheSignIn()
    {
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(QString, problem);
        // The baseline document is valid for this server. insert then overrides one key or, for
        // userinfo_endpoint, adds it.
        const QString base = m_server->url().toString();
        QJsonObject document{
            {QStringLiteral("issuer"), base},
            {QStringLiteral("authorization_endpoint"), QString(base + QStringLiteral("/auth"))},
            {QStringLiteral("token_endpoint"), QString(base + QStringLiteral("/token"))},
            {QStringLiteral("jwks_uri"), QString(base + QStringLiteral("/jwks"))},
            {QStringLiteral("response_types_supported"), QJsonArray{QStringLiteral("code")}},
            {QStringLiteral("subject_types_supported"), QJsonArray{QStringLiteral("public")}},
            {QStringLiteral("id_token_signing_alg_values_supported"), QJsonArray{QStringLiteral("RS256")}}};
        document.insert(key, QString(value).replace(QStringLiteral("$BASE"), base));
        m_server->route("GET", QStringLiteral("/.well-known/openid-configuration"), HttpReply::json(200, document));
        Outcome<ODRServiceConfiguration> outcome;
        ODRAuthorizationService::discoverServiceConfigurationForIssuer(m_server->url(), outcome.callback());
        QVERIFY(waitUntil([&] { return outcome.called; }));
        if (problem.isEmpty()) {
            QVERIFY(outcome.value);
            return;
        }
        QVERIFY(!outcome.value);
        // A refused document surfaces as a network error whose underlying error is
        // InvalidDiscoveryDocument; only the start of its description is compared.
        QCOMPARE(outcome.error->code, ODRGeneralErrorNetwork);
        const auto underlying = ODRErrorUtilities::underlyingError(*outcome.error);
        QCOMPARE(underlying->code, ODRGeneralErrorInvalidDiscoveryDocument);
        QVERIFY2(underlying->localizedDescription().startsWith(problem),
                 qPrintable(underlying->localizedDescription()));
    }

    // A 201 with a client id succeeds, but a client secret without an expiry fails while building
    // the response. Only a 400 with an OAuth body is a registration error, with code Other for
    // invalid_client_metadata. A 401 is a server error even with an OAuth body.
    void registration_data()
    {
        QTest::addColumn<HttpReply>("reply");
        QTest::addColumn<QString>("domain");
        QTest::addColumn<qint64>("code");
        QTest::newRow("201 with a valid answer gives a response")
            << HttpReply::json(201, QJsonObject{{QStringLiteral("client_id"), QStringLiteral("new")}}) << QString()
            << qint64(0);
        QTest::newRow("201 with a secret but no expiry is invalid")
            << HttpReply::json(201, QJsonObject{{QStringLiteral("client_id"), QStringLiteral("new")},
                                                {QStringLiteral("client_secret"), QStringLiteral("s")}})
            << ODRErrorDomainGeneral << qint64(ODRGeneralErrorRegistrationResponseConstruction);
        QTest::newRow("400 with an OAuth body is a registration error")
            << HttpReply::json(400, QJsonObject{{QStringLiteral("error"), QStringLiteral("invalid_client_metadata")}})
            << ODRErrorDomainOAuthRegistration << qint64(ODROAuthErrorOther);
        QTest::newRow("401 with an OAuth body is a server error")
            << HttpReply::json(401, QJsonObject{{QStringLiteral("error"), QStringLiteral("invalid_token")}})
            << ODRErrorDomainGeneral << qint64(ODRGeneralErrorServer);
        QTest::newRow("200 with a body that is not JSON")
            << HttpReply::bytes(200, "x") << ODRErrorDomainGeneral << qint64(ODRGeneralErrorJSONDeserialization);
    }

    void registration()
    {
        QFETCH(HttpReply, reply);
        QFETCH(QString, domain);
        QFETCH(qint64, code);
        m_server->route("POST", QStringLiteral("/register"), reply);
        // Carries initial-token, which must reach the server as the bearer token in every row,
        // whatever the reply.
        const ODRRegistrationRequest request(configuration(), {kRedirect}, std::nullopt, std::nullopt, std::nullopt,
                                             std::nullopt, QStringLiteral("initial-token"));
        Outcome<ODRRegistrationResponse> outcome;
        ODRAuthorizationService::performRegistrationRequest(request, outcome.callback());
        QVERIFY(waitUntil([&] { return outcome.called; }));
        QCOMPARE(m_server->lastRequest().bearerToken(), QByteArrayLiteral("initial-token"));
        if (domain.isEmpty()) {
            QCOMPARE(outcome.value->clientID(), QStringLiteral("new"));
        } else {
            QCOMPARE(outcome.error->domain, domain);
            QCOMPARE(outcome.error->code, code);
        }
    }

    // expires_in counts from the pinned kNow. With 60 the token expires at kNow plus 60 and is
    // treated as due, so a refresh is made. With 61 it is still fresh, and the old token is handed
    // over without contacting the server.
    void freshness_data()
    {
        QTest::addColumn<int>("expiresIn");
        QTest::addColumn<bool>("refreshes");
        QTest::newRow("61 seconds ahead is fresh") << 61 << false;
        QTest::newRow("60 seconds ahead is refreshed") << 60 << true;
    }

    void freshness()
    {
        QFETCH(int, expiresIn);
        QFETCH(bool, refreshes);
        const ODRAuthorizationResponse response = authorizationResponse(false);
        const ODRTokenResponse token(response.tokenExchangeRequest(),
                                     {{QStringLiteral("access_token"), QStringLiteral("old")},
                                      {QStringLiteral("refresh_token"), QStringLiteral("rt1")},
                                      {QStringLiteral("expires_in"), expiresIn}});
        // The state starts with access token old and refresh token rt1. The route answers any
        // refresh with access token new and no refresh token.
        auto state = ODRAuthState::create(response, token);
        m_server->route("POST", QStringLiteral("/token"),
                        HttpReply::json(200, QJsonObject{{QStringLiteral("access_token"), QStringLiteral("new")},
                                                         {QStringLiteral("expires_in"), 3600}}));
        std::optional<QString> received;
        // The callback ignores the error; the wait ends as soon as any access token is delivered.
        state->performActionWithFreshTokens([&](auto access, auto, auto) { received = access; });
        QVERIFY(waitUntil([&] { return received.has_value(); }));
        QCOMPARE(*received, refreshes ? QStringLiteral("new") : QStringLiteral("old"));
        QCOMPARE(m_server->requestCount(), refreshes ? 1 : 0);
        QCOMPARE(state->refreshToken(), QStringLiteral("rt1")); // an answer without one keeps the old
    }

    // Three actions asked while the token needs refreshing share one token request: all receive
    // new, and the server sees exactly one request, which sends rt1.
    void concurrentActionsShareOneRefresh()
    {
        const ODRAuthorizationResponse response = authorizationResponse(false);
        auto state = ODRAuthState::create(response,
                                          ODRTokenResponse(response.tokenExchangeRequest(),
                                                           {{QStringLiteral("access_token"), QStringLiteral("old")},
                                                            {QStringLiteral("refresh_token"), QStringLiteral("rt1")}}));
        // Forces a refresh; the token response here carries no expires_in.
        state->setNeedsTokenRefresh();
        m_server->route("POST", QStringLiteral("/token"),
                        HttpReply::json(200, QJsonObject{{QStringLiteral("access_token"), QStringLiteral("new")},
                                                         {QStringLiteral("refresh_token"), QStringLiteral("rt2")},
                                                         {QStringLiteral("scope"), QStringLiteral("openid email")}}));
        QStringList received;
        for (int i = 0; i < 3; ++i)
            state->performActionWithFreshTokens([&](auto access, auto, auto error) {
                received.append(error ? QStringLiteral("error") : access.value_or(QString()));
            });
        QVERIFY(waitUntil([&] { return received.size() == 3; }));
        QCOMPARE(received, QStringList(3, QStringLiteral("new")));
        QCOMPARE(m_server->requestCount(), 1);
        // The request body is form-encoded, so it is placed after x:? and parsed as a URL query.
        const auto body =
            ODRURLQueryComponent(QUrl(QStringLiteral("x:?") + QString::fromUtf8(m_server->lastRequest().body)));
        QCOMPARE(body.valuesForParameter(QStringLiteral("refresh_token")), QStringList{QStringLiteral("rt1")});
        // The answer's rotated refresh token and its scope replace the old ones.
        QCOMPARE(state->refreshToken(), QStringLiteral("rt2"));
        QCOMPARE(state->scope(), QStringLiteral("openid email"));

        // The flag was cleared by the successful refresh.
        std::optional<QString> again;
        state->performActionWithFreshTokens([&](auto access, auto, auto) { again = access; });
        QVERIFY(waitUntil([&] { return again.has_value(); }));
        QCOMPARE(m_server->requestCount(), 1);
    }

    // Rows for a peer that stays silent, trickles past the deadline or sends more than the size
    // cap; transportCode is the code the underlying error must carry.
    void aPeerThatNeverAnswersOrAnswersTooMuchEndsTheExchange_data()
    {
        QTest::addColumn<HttpReply>("reply");
        QTest::addColumn<qint64>("transportCode");
        QTest::newRow("a silent token endpoint times out") << HttpReply::stall() << qint64(QNetworkReply::TimeoutError);
        QTest::newRow("a token endpoint that trickles on past the deadline times out")
            << HttpReply::trickle(200, R"({"access_token":"at","token_type":"Bearer")" + QByteArray(100, ' ') + "}",
                                  std::chrono::milliseconds(20))
            << qint64(QNetworkReply::TimeoutError);
        // 4096 bytes against the 1024-byte cap set in the test.
        QTest::newRow("an answer over the size cap is cut off")
            << HttpReply::bytes(200, QByteArray(4096, 'x')) << ODRHTTPSession::kReplyTooLarge;
    }

    void aPeerThatNeverAnswersOrAnswersTooMuchEndsTheExchange()
    {
        QFETCH(HttpReply, reply);
        QFETCH(qint64, transportCode);
        auto session = std::make_shared<ODRHTTPSession>();
        // Only silence may end the silent row: the trickling one is never quiet that long.
        session->setTransferTimeout(reply.kind == HttpReply::Kind::Stall ? std::chrono::milliseconds(50)
                                                                         : std::chrono::milliseconds(5000));
        // The whole request must finish within 300 milliseconds, which is what ends the trickling
        // row; replies over 1024 bytes are cut off.
        session->setRequestDeadline(std::chrono::milliseconds(300));
        session->setMaximumReplySize(1024);
        // Replaces the session installed by init for this test only; the next init installs a
        // default one again.
        ODRURLSessionProvider::setSession(session);
        m_server->route("POST", QStringLiteral("/token"), reply);
        const Outcome<ODRTokenResponse> outcome = exchange(authorizationResponse());
        QVERIFY(outcome.called);
        QVERIFY(!outcome.value);
        QCOMPARE(outcome.error->domain, ODRErrorDomainGeneral);
        QCOMPARE(outcome.error->code, ODRGeneralErrorNetwork);
        // In every row the outer error is a network error. Which limit ended the exchange shows
        // only in the underlying transport error.
        const auto underlying = ODRErrorUtilities::underlyingError(*outcome.error);
        QVERIFY(underlying);
        QCOMPARE(underlying->domain, ODRHTTPSession::transportErrorDomain);
        QCOMPARE(underlying->code, transportCode);
    }

    // A refresh that stalls past the 50-millisecond transfer time-out answers all three waiting
    // actions with a network error from one request. The next action tries again, makes a second
    // request and gets new.
    void aStalledRefreshAnswersEveryWaitingActionAndTheNextOneRefreshesAgain()
    {
        auto session = std::make_shared<ODRHTTPSession>();
        session->setTransferTimeout(std::chrono::milliseconds(50));
        ODRURLSessionProvider::setSession(session);
        const ODRAuthorizationResponse response = authorizationResponse(false);
        auto state = ODRAuthState::create(response,
                                          ODRTokenResponse(response.tokenExchangeRequest(),
                                                           {{QStringLiteral("access_token"), QStringLiteral("old")},
                                                            {QStringLiteral("refresh_token"), QStringLiteral("rt1")}}));
        state->setNeedsTokenRefresh();
        // Replies are served in order: the first request stalls and the second succeeds.
        m_server->route(
            "POST", QStringLiteral("/token"),
            QList<HttpReply>{HttpReply::stall(), HttpReply::json(200, QJsonObject{{QStringLiteral("access_token"),
                                                                                   QStringLiteral("new")}})});
        QList<std::optional<Error>> errors;
        for (int i = 0; i < 3; ++i)
            state->performActionWithFreshTokens([&](auto, auto, auto error) { errors.append(error); });
        QVERIFY(waitUntil([&] { return errors.size() == 3; }));
        for (const auto &error : errors)
            QCOMPARE(error->code, ODRGeneralErrorNetwork);
        QCOMPARE(m_server->requestCount(), 1);
        QVERIFY(state->isAuthorized()); // a time-out is transient

        std::optional<QString> received;
        state->performActionWithFreshTokens([&](auto access, auto, auto) { received = access.value_or(QString()); });
        QVERIFY(waitUntil([&] { return received.has_value(); }));
        QCOMPARE(*received, QStringLiteral("new"));
        QCOMPARE(m_server->requestCount(), 2);
    }

    // invalid_grant ends the authorization and is reported to the authorization-error delegate. A
    // 500 is reported as transient and keeps the tokens.
    void refreshOutcomes_data()
    {
        QTest::addColumn<HttpReply>("reply");
        QTest::addColumn<bool>("authorizedAfter");
        QTest::newRow("invalid_grant makes the state unauthorized")
            << HttpReply::json(400, QJsonObject{{QStringLiteral("error"), QStringLiteral("invalid_grant")}}) << false;
        QTest::newRow("a server failure is transient") << HttpReply::bytes(500, "down") << true;
    }

    void refreshOutcomes()
    {
        QFETCH(HttpReply, reply);
        QFETCH(bool, authorizedAfter);
        const ODRAuthorizationResponse response = authorizationResponse(false);
        auto state = ODRAuthState::create(response,
                                          ODRTokenResponse(response.tokenExchangeRequest(),
                                                           {{QStringLiteral("access_token"), QStringLiteral("old")},
                                                            {QStringLiteral("refresh_token"), QStringLiteral("rt1")}}));
        // One object serves as both delegates, so both error lists are checked on it.
        auto delegates = std::make_shared<Delegates>();
        state->setStateChangeDelegate(delegates);
        state->setErrorDelegate(delegates);
        state->setNeedsTokenRefresh();
        m_server->route("POST", QStringLiteral("/token"), reply);
        std::optional<Error> received;
        bool called = false;
        state->performActionWithFreshTokens([&](auto, auto, auto error) {
            called = true;
            received = error;
        });
        QVERIFY(waitUntil([&] { return called; }));
        QVERIFY(received);
        QCOMPARE(state->isAuthorized(), authorizedAfter);
        QCOMPARE(delegates->authorizationErrors.size(), authorizedAfter ? 0 : 1);
        QCOMPARE(delegates->transientErrors.size(), authorizedAfter ? 1 : 0);
        // The access token is dropped only when authorization is lost.
        QCOMPARE(state->accessToken().has_value(), authorizedAfter);
    }

    void actionsAskedFromAnotherThreadRunThere_data()
    {
        QTest::addColumn<bool>("needsRefresh");
        QTest::newRow("with a fresh token") << false;
        QTest::newRow("after a refresh") << true;
    }

    // The action is asked from a worker thread, with an object living there as the queue. Its
    // callback must run on that thread, with or without a refresh.
    void actionsAskedFromAnotherThreadRunThere()
    {
        QFETCH(bool, needsRefresh);
        const ODRAuthorizationResponse response = authorizationResponse(false);
        auto state =
            ODRAuthState::create(response, ODRTokenResponse(response.tokenExchangeRequest(),
                                                            {{QStringLiteral("access_token"), QStringLiteral("old")},
                                                             {QStringLiteral("refresh_token"), QStringLiteral("rt")},
                                                             {QStringLiteral("expires_in"), 3600}}));
        // Without the flag, the token, valid for 3600 seconds from kNow, is handed over as is.
        if (needsRefresh)
            state->setNeedsTokenRefresh();
        m_server->route("POST", QStringLiteral("/token"),
                        HttpReply::json(200, QJsonObject{{QStringLiteral("access_token"), QStringLiteral("new")}}));
        QThread worker;
        worker.start();
        // Moved to the worker, so both the invoked lambda and the callback queued on this object
        // run in that thread.
        auto context = std::make_unique<QObject>();
        context->moveToThread(&worker);
        // Written by the worker and polled from the test thread, hence atomic.
        std::atomic<QThread *> ranOn{nullptr};
        QString token;
        QObject *queue = context.get();
        QMetaObject::invokeMethod(queue, [&, queue] {
            // {} passes no extra parameters; queue is the object whose thread runs the callback.
            state->performActionWithFreshTokens(
                [&](auto access, auto, auto) {
                    token = access.value_or(QString());
                    ranOn = QThread::currentThread();
                },
                {}, queue);
        });
        QVERIFY(waitUntil([&] { return ranOn.load() != nullptr; }));
        QCOMPARE(ranOn.load(), &worker);
        QCOMPARE(token, needsRefresh ? QStringLiteral("new") : QStringLiteral("old"));
        // The thread is stopped and joined before the QThread object is destroyed at the end of
        // the scope.
        worker.quit();
        worker.wait();
    }

    // A state made from a registration response alone holds no tokens. It is unauthorized, and
    // asking it for fresh tokens fails with TokenRefresh because there is no refresh token.
    void registrationOnlyStateCannotRefresh()
    {
        const ODRRegistrationRequest request(configuration(), {kRedirect}, std::nullopt, std::nullopt, std::nullopt,
                                             std::nullopt, std::nullopt);
        auto state = ODRAuthState::create(
            *ODRRegistrationResponse::fromParameters(request, {{QStringLiteral("client_id"), QStringLiteral("c")}}));
        QVERIFY(!state->isAuthorized());
        std::optional<Error> error;
        state->performActionWithFreshTokens([&](auto, auto, auto e) { error = e; });
        QVERIFY(waitUntil([&] { return error.has_value(); }));
        QCOMPARE(error->code, ODRGeneralErrorTokenRefresh);
        QCOMPARE(error->localizedDescription(),
                 QStringLiteral("Unable to refresh expired token without a refresh token."));
    }

    void stateArchiveKeepsTheError()
    {
        const ODRAuthorizationResponse response = authorizationResponse(false);
        auto state =
            ODRAuthState::create(response, ODRTokenResponse(response.tokenExchangeRequest(),
                                                            {{QStringLiteral("access_token"), QStringLiteral("a")},
                                                             {QStringLiteral("refresh_token"), QStringLiteral("rt")}}));
        // Round-trips the state through its archive, passing ODRAuthState's class name to the
        // reader, and must get back the same tokens and authorization response.
        const auto reader =
            tavi::KeyedArchiveReader::fromArchivedData(state->archive().archivedData(), {ODRAuthState::className});
        auto decoded = ODRAuthState::decodeWithCoder(*reader);
        QCOMPARE(decoded->accessToken(), QStringLiteral("a"));
        QCOMPARE(decoded->refreshToken(), QStringLiteral("rt"));
        QCOMPARE(decoded->lastAuthorizationResponse(), response);

        // An authorization error carrying a secret in its userInfo. After archiving, the decoded
        // state is unauthorized, has no access token and keeps the error, which compares equal to
        // one without that userInfo entry.
        state->updateWithAuthorizationError(Error(ODRErrorDomainOAuthToken, ODROAuthErrorInvalidGrant,
                                                  {{QStringLiteral("secret"), QStringLiteral("x")}}));
        const auto errorReader =
            tavi::KeyedArchiveReader::fromArchivedData(state->archive().archivedData(), {ODRAuthState::className});
        auto withError = ODRAuthState::decodeWithCoder(*errorReader);
        QVERIFY(!withError->isAuthorized());
        QCOMPARE(withError->accessToken(), std::nullopt);
        QCOMPARE(withError->authorizationError(), Error(ODRErrorDomainOAuthToken, ODROAuthErrorInvalidGrant));
        // The description must not show the refresh token rt in quotes.
        QVERIFY(!state->description().contains(QStringLiteral("\"rt\"")));
    }
};

// Runs with a GUI-less application object.
QTEST_GUILESS_MAIN(TestOdavuService)
#include "tst_odavu_service.moc"
