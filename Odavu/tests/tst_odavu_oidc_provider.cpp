// The whole road against an independent OpenID Provider run on loopback: discovery,
// the PKCE code exchange with a real ID token, refresh with rotation, a revoked
// refresh token, registration, logout and a loopback redirect.
#include "Odavu/ODRAuthState.h"
#include "Odavu/ODRAuthorizationService.h"
#include "Odavu/ODRErrorUtilities.h"
#include "Odavu/ODRExternalUserAgentMac.h"
#include "Odavu/ODRIDToken.h"
#include "Odavu/ODRURLSessionProvider.h"
#include "testing/LoopbackHttpServer.h"
#include "testing/OidcTestProvider.h"
#include "testing/RecordingBrowser.h"
#include "testing/Wait.h"

#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTest>

using tavi::Error;
using tavi::testing::HeadlessBrowser;
using tavi::testing::RecordingBrowser;
using tavi::testing::waitUntil;

namespace {
using namespace std::chrono_literals;
// Upper bound for each wait on the provider. Tests that check waitUntil's result fail when it
// elapses, while signIn ignores that result and returns whatever state the callback left, possibly
// null.
constexpr auto kExchangeTimeout = 15s;
// Custom-scheme redirect used by most requests; loopbackRedirectReachesTheApp passes an http
// loopback address instead.
const QUrl kRedirect(QStringLiteral("ghi.def.abc:/oauth2callback"));
const QString kClient = QStringLiteral("abc.def.ghi");

// Compares only the scheme, so any path, query or fragment under kRedirect's scheme counts. signIn
// and endSessionReturnsToTheApp use it to tell a custom-scheme redirect from a loopback one.
bool isAppRedirect(const QUrl &url)
{
    return url.scheme() == kRedirect.scheme();
}

} // namespace

class TestOdavuOidcProvider : public QObject {
    Q_OBJECT

private:
    // Started once in initTestCase from ODAVU_OIDC_DIR. A non-empty string from start() is the
    // failure text and aborts the whole run.
    tavi::testing::OidcTestProvider m_provider;
    QUrl m_issuer;
    // Filled once by discovery in initTestCase and dereferenced unchecked by every test, so all
    // tests depend on that discovery having succeeded.
    std::optional<ODRServiceConfiguration> m_configuration;
    // Handed to each user agent. The last entry of its opened list is the URL the agent asked to
    // show, and the headless user starts from it.
    std::shared_ptr<RecordingBrowser> m_browser;
    // Plays the user by following pages from the opened URL. It is recreated together with
    // m_browser in init, so each test starts from new objects.
    std::unique_ptr<HeadlessBrowser> m_user;

    // Presents the request and plays the user until the redirect comes back to the app.
    std::shared_ptr<ODRAuthState> signIn(const ODRAuthorizationRequest &request,
                                         std::optional<Error> *failure = nullptr)
    {
        // A fresh agent per sign-in, wired to m_browser so the presented URL lands in
        // m_browser->opened.
        auto agent = std::make_shared<ODRExternalUserAgentMac>(nullptr, false, m_browser);
        bool done = false;
        std::shared_ptr<ODRAuthState> result;
        // The returned session is kept because loopback redirects are resumed on it directly
        // rather than through the static entry point.
        auto session = ODRAuthState::authStateByPresentingAuthorizationRequest(
            request, agent, [&](std::shared_ptr<ODRAuthState> state, std::optional<Error> error) {
                done = true;
                result = state;
                // The error is written out only when the caller passed a place for it; the state
                // itself is always the return value.
                if (failure)
                    *failure = error;
            });
        // Follows the provider's pages and redirects from the presented URL until one matches the
        // request's redirect URL, and returns that URL. An empty result means the provider never
        // sent the user back.
        const QUrl redirect = m_user->follow(m_browser->opened.last(), [&](const QUrl &url) {
            return ODRAuthorizationService::URLMatchesRedirectionURL(url, request.redirectURL());
        });
        // With no redirect, logs at most 300 bytes of the last page so a failing sign-in shows
        // what the provider displayed, and returns null so the caller's QVERIFY fails.
        if (redirect.isEmpty()) {
            qWarning("the provider did not redirect back: %s", m_user->lastBody.left(300).constData());
            return nullptr;
        }
        // Custom-scheme redirects go through the static entry point, as an app receiving a URL for
        // its scheme would. Any other redirect, such as an http loopback one, is handed to this
        // flow's session.
        if (isAppRedirect(redirect))
            ODRExternalUserAgentMac::resumeActiveFlowWithURL(redirect);
        else
            session->resumeExternalUserAgentFlowWithURL(redirect);
        // The code exchange runs after the redirect, so this waits for the callback; on time-out
        // the result stays null.
        waitUntil([&] { return done; }, kExchangeTimeout);
        return result;
    }

    // A code-flow request for kClient with the openid and email scopes. extra adds parameters such
    // as login_hint, and redirect replaces kRedirect for loopback tests.
    ODRAuthorizationRequest request(QVariantMap extra = {}, QUrl redirect = kRedirect) const
    {
        return ODRAuthorizationRequest::withScopes(*m_configuration, kClient,
                                                   {QStringLiteral("openid"), QStringLiteral("email")}, redirect,
                                                   QStringLiteral("code"), extra);
    }

private Q_SLOTS:
    void initTestCase()
    {
        const QString failure = m_provider.start(QStringLiteral(ODAVU_OIDC_DIR));
        if (!failure.isEmpty())
            QFAIL(qPrintable(failure));
        m_issuer = m_provider.issuer();

        // Installs the shared HTTP session before the first request, so discovery and every later
        // exchange go through it.
        ODRURLSessionProvider::setSession(std::make_shared<ODRHTTPSession>());
        bool done = false;
        std::optional<Error> error;
        ODRAuthorizationService::discoverServiceConfigurationForIssuer(
            m_issuer, [&](std::optional<ODRServiceConfiguration> configuration, std::optional<Error> e) {
                done = true;
                m_configuration = configuration;
                error = e;
            });
        QVERIFY(waitUntil([&] { return done; }, kExchangeTimeout));
        // On failure prints the discovery error's description, or nothing when the callback gave
        // no error.
        QVERIFY2(m_configuration, qPrintable(error ? error->localizedDescription() : QString()));
    }

    void init()
    {
        m_browser = std::make_shared<RecordingBrowser>();
        m_user = std::make_unique<HeadlessBrowser>();
    }

    void discoveryNamesEveryEndpoint()
    {
        QCOMPARE(m_configuration->issuer(), m_issuer);
        // The provider runs on loopback, so the discovered token endpoint must name 127.0.0.1.
        QCOMPARE(m_configuration->tokenEndpoint()->host(), QStringLiteral("127.0.0.1"));
        QVERIFY(m_configuration->registrationEndpoint());
        QVERIFY(m_configuration->endSessionEndpoint());
        QVERIFY(m_configuration->discoveryDocument()->jwksURL());
    }

    // Full PKCE code flow. The ID token must carry the provider's issuer, kClient as its sole
    // audience, the nonce this request generated and the subject the provider signs in as.
    void codeExchangeGivesARealIDToken()
    {
        const ODRAuthorizationRequest r = request();
        const auto state = signIn(r);
        QVERIFY(state);
        QVERIFY(state->isAuthorized());
        QVERIFY(state->accessToken());
        QVERIFY(state->refreshToken());
        const auto idToken = ODRIDToken::fromIDTokenString(state->idToken().value_or(QString()));
        QVERIFY(idToken);
        QCOMPARE(idToken->issuer(), m_issuer);
        QCOMPARE(idToken->audience(), QStringList{kClient});
        QCOMPARE(idToken->nonce(), r.nonce());
        QCOMPARE(idToken->subject(), QStringLiteral("user1"));
        // The authorization response keeps the redirect's iss parameter among its additional
        // parameters; it must equal the discovered issuer.
        QCOMPARE(state->lastAuthorizationResponse()->additionalParameters().value(QStringLiteral("iss")).toString(),
                 m_issuer.toString());
    }

    // setNeedsTokenRefresh forces a refresh although the access token has not expired. The
    // provider must then hand back both a new access token and a new refresh token.
    void refreshRotatesAndAnOldRefreshTokenIsRefused()
    {
        const auto state = signIn(request());
        QVERIFY(state);
        const auto firstAccess = state->accessToken();
        const auto firstRefresh = state->refreshToken();
        state->setNeedsTokenRefresh();
        std::optional<QString> refreshed;
        std::optional<Error> error;
        bool done = false;
        state->performActionWithFreshTokens([&](auto access, auto, auto e) {
            done = true;
            refreshed = access;
            error = e;
        });
        QVERIFY(waitUntil([&] { return done; }, kExchangeTimeout));
        QVERIFY2(!error, qPrintable(error ? error->localizedDescription() : QString()));
        QVERIFY(refreshed && refreshed != firstAccess);
        QVERIFY(state->refreshToken() && state->refreshToken() != firstRefresh);

        // The rotated-away token is now invalid: the state it lives in becomes unauthorized.
        auto stale = ODRAuthState::create(*state->lastAuthorizationResponse(),
                                          ODRTokenResponse(state->lastTokenResponse()->request(),
                                                           {{QStringLiteral("refresh_token"), *firstRefresh}}));
        // The flag is still true from the refresh above; resetting it keeps this wait from passing
        // before the stale state's callback runs.
        done = false;
        stale->performActionWithFreshTokens([&](auto, auto, auto e) {
            done = true;
            error = e;
        });
        QVERIFY(waitUntil([&] { return done; }, kExchangeTimeout));
        // The provider refuses the rotated-away token with invalid_grant in the OAuth token
        // domain, and that error also clears the stale state's authorization.
        QVERIFY(error);
        QCOMPARE(error->domain, ODRErrorDomainOAuthToken);
        QCOMPARE(error->code, ODROAuthErrorInvalidGrant);
        QVERIFY(!stale->isAuthorized());
    }

    // The test provider refuses the login hint deny, so the redirect carries an error. No state
    // comes back, and the failure is access_denied in the authorization domain.
    void aDeniedLoginIsAnAuthorizationError()
    {
        std::optional<Error> failure;
        const auto state = signIn(request({{QStringLiteral("login_hint"), QStringLiteral("deny")}}), &failure);
        QVERIFY(!state);
        QVERIFY(failure);
        QCOMPARE(failure->domain, ODRErrorDomainOAuthAuthorization);
        QCOMPARE(failure->code, ODROAuthErrorAccessDenied);
    }

    // Confidential client with a space in its id and a colon and space in its secret. Both must
    // survive being encoded into Basic credentials, where a bare colon would split id from secret.
    void confidentialClientAuthenticatesWithBasicCredentials()
    {
        const auto r = ODRAuthorizationRequest::withScopes(*m_configuration, QStringLiteral("confidential client"),
                                                           QStringLiteral("se:cret value"), {QStringLiteral("openid")},
                                                           kRedirect, QStringLiteral("code"));
        std::optional<Error> failure;
        const auto state = signIn(r, &failure);
        QVERIFY2(state, qPrintable(failure ? failure->localizedDescription() : QString()));
        QVERIFY(state->accessToken());
    }

    // Redirect to an http listener on loopback instead of a custom scheme. The user agent must
    // deliver it, and the app resumes the flow with what the listener received.
    void loopbackRedirectReachesTheApp()
    {
        tavi::testing::LoopbackHttpServer listener;
        // Answers the callback with a plain page so the headless user's GET completes.
        listener.route("GET", QStringLiteral("/callback"),
                       tavi::testing::HttpReply::bytes(200, "You can close this tab."));
        const QUrl redirect = listener.url(QStringLiteral("/callback"));
        const ODRAuthorizationRequest r = request({}, redirect);
        auto agent = std::make_shared<ODRExternalUserAgentMac>(nullptr, false, m_browser);
        bool done = false;
        std::shared_ptr<ODRAuthState> result;
        auto session = ODRAuthState::authStateByPresentingAuthorizationRequest(
            r, agent, [&](std::shared_ptr<ODRAuthState> state, std::optional<Error>) {
                done = true;
                result = state;
            });
        // Stops at the first URL on the listener's port; only the port is compared.
        const QUrl target =
            m_user->follow(m_browser->opened.last(), [&](const QUrl &url) { return url.port() == redirect.port(); });
        QVERIFY(!target.isEmpty());
        // Delivers the redirect to the listener, which must then have seen exactly one request.
        m_user->get(target);
        QCOMPARE(listener.requestCount(), 1);
        // Rebuilds the URL from the request target the listener got, so the flow resumes with what
        // reached the app rather than with the URL the browser was sent to.
        const QUrl received = listener.url(QString::fromLatin1(listener.lastRequest().target));
        // Loopback redirects are resumed on the session, not through the static entry point used
        // for custom schemes.
        QVERIFY(session->resumeExternalUserAgentFlowWithURL(received));
        QVERIFY(waitUntil([&] { return done; }, kExchangeTimeout));
        QVERIFY(result && result->accessToken());
    }

    void registrationGivesAUsableClient()
    {
        // Registers a client for the code flow, with the authorization_code and refresh_token
        // grants and kRedirect as its only redirect URI.
        const ODRRegistrationRequest registration(
            *m_configuration, {kRedirect}, QStringList{QStringLiteral("code")},
            QStringList{QStringLiteral("authorization_code"), QStringLiteral("refresh_token")}, std::nullopt,
            QStringLiteral("none"), std::nullopt);
        std::optional<ODRRegistrationResponse> response;
        std::optional<Error> error;
        bool done = false;
        ODRAuthorizationService::performRegistrationRequest(registration, [&](auto r, auto e) {
            done = true;
            response = r;
            error = e;
        });
        QVERIFY(waitUntil([&] { return done; }, kExchangeTimeout));
        QVERIFY2(response, qPrintable(error ? error->localizedDescription() : QString()));
        QVERIFY(!response->clientID().isEmpty());
        QVERIFY(response->registrationAccessToken());
        QVERIFY(response->registrationClientURI());

        // The new client signs in like the built-in one.
        const auto r = ODRAuthorizationRequest::withScopes(
            *m_configuration, response->clientID(), {QStringLiteral("openid")}, kRedirect, QStringLiteral("code"));
        // Signs in with only the newly issued client id and no secret.
        const auto state = signIn(r);
        QVERIFY(state && state->accessToken());
    }

    // Signs in, then presents an end-session request with the ID token as hint and a generated
    // state, which the app redirect must echo.
    void endSessionReturnsToTheApp()
    {
        const auto state = signIn(request());
        QVERIFY(state);
        const auto endSession = ODREndSessionRequest::withGeneratedState(*m_configuration, state->idToken(), kRedirect);
        auto agent = std::make_shared<ODRExternalUserAgentMac>(nullptr, false, m_browser);
        std::optional<ODREndSessionResponse> response;
        std::optional<Error> error;
        bool done = false;
        auto session = ODRAuthorizationService::presentEndSessionRequest(endSession, agent, [&](auto r, auto e) {
            done = true;
            response = r;
            error = e;
        });
        // The provider asks to confirm the logout with a form; submit it as the user would.
        const QByteArray page = m_user->get(m_browser->opened.last());
        // Pulls the form's action and its xsrf field out of the page; when either is missing, the
        // page itself is printed.
        const auto action = QRegularExpression(QStringLiteral("action=\"([^\"]+)\"")).match(QString::fromUtf8(page));
        const auto xsrf =
            QRegularExpression(QStringLiteral("name=\"xsrf\" value=\"([^\"]+)\"")).match(QString::fromUtf8(page));
        QVERIFY2(action.hasMatch() && xsrf.hasMatch(), page.constData());
        // The action may be relative, so it is resolved against the issuer before posting.
        const QUrl confirm = m_issuer.resolved(QUrl(action.captured(1)));
        // Posts the form as a browser would, with the xsrf value and logout=yes, then follows
        // redirects until one has the app's scheme.
        const QUrl redirect =
            m_user->follow(confirm, isAppRedirect, "POST", "xsrf=" + xsrf.captured(1).toUtf8() + "&logout=yes");
        QVERIFY2(!redirect.isEmpty(), m_user->lastBody.left(300).constData());
        // resumeActiveFlowWithURL finishes the flow within this call, which is why done is checked
        // without waiting.
        QVERIFY(ODRExternalUserAgentMac::resumeActiveFlowWithURL(redirect));
        QVERIFY(done);
        QVERIFY2(response, qPrintable(error ? error->localizedDescription() : QString()));
        // The state in the end-session response must equal the one generated for the request.
        QCOMPARE(response->state(), endSession.state());
    }
};

QTEST_MAIN(TestOdavuOidcProvider)
#include "tst_odavu_oidc_provider.moc"
