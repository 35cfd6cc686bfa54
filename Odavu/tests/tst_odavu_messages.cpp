// Authorization, token, registration and end-session messages, and their archives.
#include "Odavu/KeyedArchiveReader.h"
#include "Odavu/ODRAuthorizationResponse.h"
#include "Odavu/ODRClock.h"
#include "Odavu/ODREndSessionResponse.h"
#include "Odavu/ODRException.h"
#include "Odavu/ODRRegistrationResponse.h"
#include "Odavu/ODRTokenResponse.h"
#include "Odavu/ODRURLQueryComponent.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

namespace {
// A fixed instant (1,700,000,000 seconds after the epoch) installed by init(), so expiry dates can
// be compared exactly as kNow plus seconds.
const QDateTime kNow = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);

QVariantMap json(const char *text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object().toVariantMap();
}

// A configuration with all five endpoints set. endSessionURL relies on its end-session path being
// /logout, and registration tests rely on its registration endpoint.
ODRServiceConfiguration configuration()
{
    return ODRServiceConfiguration(
        QUrl(QStringLiteral("https://op.example/auth")), QUrl(QStringLiteral("https://op.example/token")),
        QUrl(QStringLiteral("https://op.example")), QUrl(QStringLiteral("https://op.example/register")),
        QUrl(QStringLiteral("https://op.example/logout")));
}

// The redirect uses a custom scheme; redirectScheme() must return just "ghi.def.abc".
const QUrl kRedirect(QStringLiteral("ghi.def.abc:/oauth2callback"));

// Builds a code-flow request for scopes openid and email. State, nonce and code verifier are
// generated on each call, which lets the tests compare two requests for uniqueness.
ODRAuthorizationRequest authorizationRequest(QVariantMap extra = {})
{
    return ODRAuthorizationRequest::withScopes(configuration(), QStringLiteral("abc.def.ghi"),
                                               {QStringLiteral("openid"), QStringLiteral("email")}, kRedirect,
                                               QStringLiteral("code"), extra);
}

ODRURLQueryComponent query(const QUrl &url)
{
    return ODRURLQueryComponent(url);
}

// Form bodies use query syntax, so prefixing "x:?" lets the URL query parser read the body as
// parameters.
ODRURLQueryComponent form(const QByteArray &body)
{
    return ODRURLQueryComponent(QUrl(QStringLiteral("x:?") + QString::fromUtf8(body)));
}

// Archives a value and reads it back through a reader that accepts only T's class name. Returns
// nullopt if the reader refuses, so any failure shows up as an unequal comparison.
template<typename T>
std::optional<T> roundTrip(const T &value)
{
    const auto reader = tavi::KeyedArchiveReader::fromArchivedData(value.archive().archivedData(), {T::className});
    if (!reader)
        return std::nullopt;
    return T::decodeWithCoder(*reader);
}

// Authorization-code token request. Passing a secret makes the client confidential, and headers
// are extra HTTP headers. The positional order is configuration, grant type, code, redirect,
// client ID, secret, scope, refresh token, verifier, extra body parameters, headers.
ODRTokenRequest codeExchange(std::optional<QString> secret = std::nullopt, QString clientID = QStringLiteral("abc"),
                             QVariantMap headers = {})
{
    return ODRTokenRequest(configuration(), ODRGrantTypeAuthorizationCode, QStringLiteral("the-code-123"), kRedirect,
                           clientID, secret, std::nullopt, std::nullopt, QStringLiteral("the-verifier-456"), {},
                           headers);
}
} // namespace

class TestOdavuMessages : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Fixes the clock before every test so expires_in values map to known dates.
    void init()
    {
        ODRClock::setNowFunction([] { return kNow; });
    }
    void cleanup() { ODRClock::setNowFunction({}); }

    // The URL must carry the S256 challenge and the method, never the verifier, since the verifier
    // is only revealed later in the token request.
    void authorizationURLCarriesPKCEStateAndNonce()
    {
        const ODRAuthorizationRequest request = authorizationRequest();
        const ODRURLQueryComponent q = query(request.authorizationRequestURL());
        QCOMPARE(request.authorizationRequestURL().path(), QStringLiteral("/auth"));
        QCOMPARE(q.valuesForParameter(QStringLiteral("response_type")), QStringList{QStringLiteral("code")});
        QCOMPARE(q.valuesForParameter(QStringLiteral("redirect_uri")), QStringList{kRedirect.toString()});
        QCOMPARE(q.valuesForParameter(QStringLiteral("scope")), QStringList{QStringLiteral("openid email")});
        QCOMPARE(q.valuesForParameter(QStringLiteral("state")), QStringList{*request.state()});
        QCOMPARE(q.valuesForParameter(QStringLiteral("nonce")), QStringList{*request.nonce()});
        QCOMPARE(q.valuesForParameter(QStringLiteral("code_challenge_method")), QStringList{QStringLiteral("S256")});
        QCOMPARE(q.valuesForParameter(QStringLiteral("code_challenge")),
                 QStringList{*ODRAuthorizationRequest::codeChallengeS256ForVerifier(request.codeVerifier())});
        QCOMPARE(q.valuesForParameter(QStringLiteral("code_verifier")), std::nullopt);
        QVERIFY(!request.authorizationRequestURL().toString().contains(*request.codeVerifier()));
        QCOMPARE(request.redirectScheme(), QStringLiteral("ghi.def.abc"));

        // A second request built the same way. Each of the six generated values must be 43
        // URL-safe characters, and none may repeat across the two requests or between state and
        // nonce.
        const ODRAuthorizationRequest other = authorizationRequest();
        const QRegularExpression alphabet(QStringLiteral("^[A-Za-z0-9_-]{43}$"));
        for (const auto &value : {request.state(), request.nonce(), request.codeVerifier(), other.state(),
                                  other.nonce(), other.codeVerifier()})
            QVERIFY(alphabet.match(*value).hasMatch());
        QVERIFY(request.state() != other.state());
        QVERIFY(request.nonce() != other.nonce());
        QVERIFY(request.codeVerifier() != other.codeVerifier());
        QVERIFY(request.state() != request.nonce());
    }

    // With no redirect and no nonce given, neither parameter appears in the URL, but a state is
    // still generated.
    void nonceFormTakesTheCallersNonce()
    {
        const auto request = ODRAuthorizationRequest::withScopesAndNonce(configuration(), QStringLiteral("c"),
                                                                         {QStringLiteral("openid")}, std::nullopt,
                                                                         QStringLiteral("code"), std::nullopt);
        const ODRURLQueryComponent q = query(request.authorizationRequestURL());
        QCOMPARE(q.valuesForParameter(QStringLiteral("nonce")), std::nullopt);
        QCOMPARE(q.valuesForParameter(QStringLiteral("redirect_uri")), std::nullopt);
        QVERIFY(q.valuesForParameter(QStringLiteral("state")));
    }

    // Extra parameters are added before the standard ones, so a repeated "scope" lists the extra
    // value first, then "openid email".
    void extraParameterRepeatingAStandardNameComesFirst()
    {
        const auto request = authorizationRequest({{QStringLiteral("scope"), QStringLiteral("extra")}});
        QCOMPARE(query(request.authorizationRequestURL()).valuesForParameter(QStringLiteral("scope")),
                 QStringList({QStringLiteral("extra"), QStringLiteral("openid email")}));
    }

    // Only "code" and "code id_token" are allowed. "token" throws at construction with this
    // reason. "id_token code" is accepted, so word order does not matter.
    void unsupportedResponseTypeIsRefused()
    {
        try {
            ODRAuthorizationRequest(configuration(), QStringLiteral("c"), std::nullopt, std::nullopt, std::nullopt,
                                    QStringLiteral("token"), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                    std::nullopt);
            QFAIL("accepted an unsupported response type");
        } catch (const ODRException &e) {
            QCOMPARE(e.reason(), QStringLiteral("The response_type \"token\" isn't supported. Odavu only supports the "
                                                "\"code\" or \"code id_token\" response_type."));
        }
        QVERIFY(ODRAuthorizationRequest::isSupportedResponseType(QStringLiteral("id_token code")));
    }

    // A numeric expires_in of 3600 gives kNow + 3600, while the string "3600" is not converted and
    // stays among the additional parameters. tokenExchangeRequest() throws when the response has
    // no code. The description keeps only the first six characters of a secret:
    // "authorization-code-secret" shows as "author...[redacted]".
    void authorizationResponseMapping()
    {
        const ODRAuthorizationResponse number(authorizationRequest(),
                                              {{QStringLiteral("code"), QStringLiteral("authorization-code-secret")},
                                               {QStringLiteral("access_token"), QStringLiteral("access-token-secret")},
                                               {QStringLiteral("expires_in"), 3600},
                                               {QStringLiteral("iss"), QStringLiteral("x")}});
        QCOMPARE(number.accessTokenExpirationDate(), kNow.addSecs(3600));
        QCOMPARE(number.additionalParameters(), QVariantMap({{QStringLiteral("iss"), QStringLiteral("x")}}));
        const ODRAuthorizationResponse text(authorizationRequest(),
                                            {{QStringLiteral("expires_in"), QStringLiteral("3600")}});
        QCOMPARE(text.accessTokenExpirationDate(), std::nullopt);
        QCOMPARE(text.additionalParameters().value(QStringLiteral("expires_in")).toString(), QStringLiteral("3600"));
        QVERIFY_THROWS_EXCEPTION(ODRException, text.tokenExchangeRequest());
        const QString description = number.description();
        QVERIFY(!description.contains(QStringLiteral("authorization-code-secret")));
        QVERIFY(!description.contains(QStringLiteral("access-token-secret")));
        QVERIFY(description.contains(QStringLiteral("authorizationCode: author...[redacted]")));
    }

    // The exchange takes its verifier and redirect from the originating request, and leaves scope
    // unset.
    void codeExchangeFromAResponse()
    {
        const ODRAuthorizationRequest request = authorizationRequest();
        const ODRAuthorizationResponse response(request, {{QStringLiteral("code"), QStringLiteral("the-code")}});
        const ODRTokenRequest exchange = response.tokenExchangeRequest();
        QCOMPARE(exchange.grantType(), ODRGrantTypeAuthorizationCode);
        QCOMPARE(exchange.codeVerifier(), request.codeVerifier());
        QCOMPARE(exchange.redirectURL(), kRedirect);
        QCOMPARE(exchange.scope(), std::nullopt);
    }

    // A public client sends no Authorization header and puts client_id last in the form body. The
    // parameter order shown is the order the body is built in.
    void publicClientCodeExchange()
    {
        const ODRURLRequest http = codeExchange().URLRequest();
        QCOMPARE(http.method, QByteArrayLiteral("POST"));
        QCOMPARE(http.url, QUrl(QStringLiteral("https://op.example/token")));
        QCOMPARE(http.header("Content-Type"), QByteArrayLiteral("application/x-www-form-urlencoded; charset=UTF-8"));
        QVERIFY(!http.hasHeader("Authorization"));
        const ODRURLQueryComponent body = form(http.body);
        QCOMPARE(body.parameters(),
                 QStringList({QStringLiteral("grant_type"), QStringLiteral("redirect_uri"), QStringLiteral("code"),
                              QStringLiteral("code_verifier"), QStringLiteral("client_id")}));
        QCOMPARE(body.valuesForParameter(QStringLiteral("client_id")), QStringList{QStringLiteral("abc")});
    }

    // Client ID and secret are each form-encoded before joining: "my client" becomes "my+client"
    // and "s:e cret" becomes "s%3Ae+cret". The joined pair is base64-encoded into a Basic header,
    // and client_id then leaves the body. An explicit Authorization header given by the caller
    // replaces the Basic one.
    void confidentialClientUsesBasicCredentials()
    {
        const ODRURLRequest http = codeExchange(QStringLiteral("s:e cret"), QStringLiteral("my client")).URLRequest();
        QCOMPARE(http.header("Authorization"), "Basic " + QByteArray("my+client:s%3Ae+cret").toBase64());
        QCOMPARE(form(http.body).valuesForParameter(QStringLiteral("client_id")), std::nullopt);

        const ODRURLRequest overridden = codeExchange(QStringLiteral("s"), QStringLiteral("c"),
                                                      {{QStringLiteral("Authorization"), QStringLiteral("Bearer x")}})
                                             .URLRequest();
        QCOMPARE(overridden.header("Authorization"), QByteArrayLiteral("Bearer x"));
    }

    // Here the standard scope "a" comes before the extra "b", unlike the authorization URL, where
    // extra values come first.
    void extraBodyParameterAddsASecondValue()
    {
        const ODRTokenRequest refresh(configuration(), ODRGrantTypeRefreshToken, std::nullopt, std::nullopt,
                                      QStringLiteral("c"), std::nullopt, QStringLiteral("a"), QStringLiteral("rt"),
                                      std::nullopt, {{QStringLiteral("scope"), QStringLiteral("b")}});
        QCOMPARE(refresh.tokenRequestBody().valuesForParameter(QStringLiteral("scope")),
                 QStringList({QStringLiteral("a"), QStringLiteral("b")}));
    }

    // The authorization-code grant needs a redirect, and its absence is caught when the request is
    // constructed.
    void codeExchangeNeedsARedirect()
    {
        try {
            ODRTokenRequest(configuration(), ODRGrantTypeAuthorizationCode, QStringLiteral("c"), std::nullopt,
                            QStringLiteral("c"), std::nullopt, std::nullopt, std::nullopt, std::nullopt);
            QFAIL("accepted a code exchange without a redirect");
        } catch (const ODRException &e) {
            QCOMPARE(e.reason(), QStringLiteral("A ODRTokenRequest was created with a grant_type that requires a "
                                                "redirectURL, but a null redirectURL was given"));
        }
    }

    // The description shows the form body, so the redaction marker appears percent-encoded:
    // "the-code-123" becomes "the-co...%5Bredacted%5D".
    void tokenRequestDescriptionHidesSecrets()
    {
        const QString description = codeExchange().description();
        QVERIFY(!description.contains(QStringLiteral("the-code-123")));
        QVERIFY(!description.contains(QStringLiteral("the-verifier-456")));
        QVERIFY(description.contains(QStringLiteral("code=the-co...%5Bredacted%5D")));
    }

    // The fractional expires_in 3599.9 truncates to kNow + 3599. Unmapped fields such as
    // server_code go to the additional parameters, and the description shows only "abcdef" of the
    // access token.
    void tokenResponseMapping()
    {
        const ODRTokenResponse response(codeExchange(), json("{\"access_token\":\"abcdefghijklmnopqrst\","
                                                             "\"expires_in\":3599.9,\"server_code\":\"s\"}"));
        QCOMPARE(response.accessTokenExpirationDate(), kNow.addSecs(3599));
        QCOMPARE(response.additionalParameters(), QVariantMap({{QStringLiteral("server_code"), QStringLiteral("s")}}));
        QVERIFY(response.description().contains(QStringLiteral("accessToken: \"abcdef...[redacted]\"")));
        QVERIFY(!response.description().contains(QStringLiteral("abcdefghijklmnopqrst")));

        const ODRTokenResponse text(codeExchange(), json("{\"expires_in\":\"3600\"}"));
        QCOMPARE(text.accessTokenExpirationDate(), std::nullopt);
        QCOMPARE(text.additionalParameters().value(QStringLiteral("expires_in")).toString(), QStringLiteral("3600"));
    }

    // Registration is JSON with no Authorization header unless an initial access token is given.
    // The extra application_type is passed through, but the explicit grant_types argument wins
    // over the extra "x", so the array starts with refresh_token.
    void registrationBody()
    {
        const ODRRegistrationRequest request(configuration(), {kRedirect}, std::nullopt,
                                             QStringList{QStringLiteral("refresh_token")}, std::nullopt,
                                             QStringLiteral("none"), std::nullopt,
                                             {{QStringLiteral("application_type"), QStringLiteral("web")},
                                              {QStringLiteral("grant_types"), QStringLiteral("x")}});
        const auto http = request.URLRequest();
        QVERIFY(http);
        QCOMPARE(http->header("Content-Type"), QByteArrayLiteral("application/json"));
        QVERIFY(!http->hasHeader("Authorization"));
        const QJsonObject body = QJsonDocument::fromJson(http->body).object();
        QCOMPARE(body.value(QStringLiteral("application_type")).toString(), QStringLiteral("web"));
        QCOMPARE(body.value(QStringLiteral("grant_types")).toArray().first().toString(),
                 QStringLiteral("refresh_token"));
        QCOMPARE(body.value(QStringLiteral("redirect_uris")).toArray().first().toString(), kRedirect.toString());
        QCOMPARE(body.value(QStringLiteral("token_endpoint_auth_method")).toString(), QStringLiteral("none"));

        // An initial access token becomes a Bearer Authorization header on the request.
        const ODRRegistrationRequest withToken(configuration(), {kRedirect}, std::nullopt, std::nullopt, std::nullopt,
                                               std::nullopt, QStringLiteral("initial"));
        QCOMPARE(withToken.URLRequest()->header("Authorization"), QByteArrayLiteral("Bearer initial"));
    }

    // A client_secret must come with client_secret_expires_at, and a registration_access_token
    // must come with registration_client_uri. A response with neither is valid.
    void registrationResponseValidation_data()
    {
        QTest::addColumn<QByteArray>("response");
        QTest::addColumn<bool>("valid");
        QTest::newRow("a secret without its expiry is rejected")
            << QByteArray("{\"client_id\":\"c\",\"client_secret\":\"s\"}") << false;
        QTest::newRow("a secret with expiry 0 is accepted")
            << QByteArray("{\"client_id\":\"c\",\"client_secret\":\"s\",\"client_secret_expires_at\":0}") << true;
        QTest::newRow("an access token without its client URI is rejected")
            << QByteArray("{\"client_id\":\"c\",\"registration_access_token\":\"t\"}") << false;
        QTest::newRow("an access token with its client URI is accepted")
            << QByteArray("{\"client_id\":\"c\",\"registration_access_token\":\"t\",\"registration_client_uri\":"
                          "\"https://op/r\"}")
            << true;
        QTest::newRow("neither access token nor client URI is accepted") << QByteArray("{\"client_id\":\"c\"}") << true;
    }

    void registrationResponseValidation()
    {
        QFETCH(QByteArray, response);
        QFETCH(bool, valid);
        const ODRRegistrationRequest request(configuration(), {kRedirect}, std::nullopt, std::nullopt, std::nullopt,
                                             std::nullopt, std::nullopt);
        const auto parsed =
            ODRRegistrationResponse::fromParameters(request, QJsonDocument::fromJson(response).object().toVariantMap());
        QCOMPARE(parsed.has_value(), valid);
        // An expiry of 0 maps to the epoch itself, not to "no expiry".
        if (parsed && parsed->clientSecret())
            QCOMPARE(parsed->clientSecretExpiresAt(), QDateTime::fromSecsSinceEpoch(0, Qt::UTC));
    }

    // A textual client_id_issued_at is not mapped, so the reader returns nullopt and the raw text
    // stays in the additional parameters. The description must not show the client secret.
    void registrationIssuedAtAsTextStaysAside()
    {
        const ODRRegistrationRequest request(configuration(), {kRedirect}, std::nullopt, std::nullopt, std::nullopt,
                                             std::nullopt, std::nullopt);
        const auto parsed = ODRRegistrationResponse::fromParameters(
            request, json("{\"client_id\":\"c\",\"client_id_issued_at\":\"5\",\"client_secret\":\"supersecretvalue\","
                          "\"client_secret_expires_at\":0}"));
        QVERIFY(parsed);
        QCOMPARE(parsed->clientIDIssuedAt(), std::nullopt);
        QCOMPARE(parsed->additionalParameters().value(QStringLiteral("client_id_issued_at")).toString(),
                 QStringLiteral("5"));
        QVERIFY(!parsed->description().contains(QStringLiteral("supersecretvalue")));
    }

    // A generated state is 43 characters, and with no hint or redirect it is the only parameter.
    // With all values set the order is id_token_hint, post_logout_redirect_uri, state. A
    // configuration with no end-session endpoint throws when the URL is built. In the response,
    // state is mapped and unknown fields such as error are kept aside.
    void endSessionURL()
    {
        const auto request = ODREndSessionRequest::withGeneratedState(configuration(), std::nullopt, std::nullopt);
        QCOMPARE(request.state()->size(), 43);
        const ODRURLQueryComponent q = query(request.endSessionRequestURL());
        QCOMPARE(q.parameters(), QStringList{QStringLiteral("state")});
        QCOMPARE(request.endSessionRequestURL().path(), QStringLiteral("/logout"));

        const ODREndSessionRequest full(configuration(), QStringLiteral("hint"), kRedirect, QStringLiteral("s"));
        QCOMPARE(query(full.endSessionRequestURL()).parameters(),
                 QStringList({QStringLiteral("id_token_hint"), QStringLiteral("post_logout_redirect_uri"),
                              QStringLiteral("state")}));

        const ODREndSessionRequest missing(
            ODRServiceConfiguration(QUrl(QStringLiteral("https://a")), QUrl(QStringLiteral("https://b"))), std::nullopt,
            kRedirect, QStringLiteral("s"));
        QVERIFY_THROWS_EXCEPTION(ODRException, missing.endSessionRequestURL());

        const ODREndSessionResponse response(
            full, {{QStringLiteral("state"), QStringLiteral("s")}, {QStringLiteral("error"), QStringLiteral("x")}});
        QCOMPARE(response.state(), QStringLiteral("s"));
        QCOMPARE(response.additionalParameters().value(QStringLiteral("error")).toString(), QStringLiteral("x"));
    }

    // Each message type must survive archiving unchanged, including extra parameters that hold a
    // list or a nested object, extra headers and a client secret.
    void archivesRoundTrip()
    {
        const ODRAuthorizationRequest request =
            authorizationRequest({{QStringLiteral("prompt"), QStringLiteral("login")}});
        QCOMPARE(roundTrip(request), request);
        const ODRAuthorizationResponse response(request,
                                                {{QStringLiteral("code"), QStringLiteral("c")},
                                                 {QStringLiteral("state"), *request.state()},
                                                 {QStringLiteral("expires_in"), 60},
                                                 {QStringLiteral("extra"), QVariantList{1, QStringLiteral("x")}}});
        QCOMPARE(roundTrip(response), response);
        const ODRTokenRequest token =
            codeExchange(QStringLiteral("secret"), QStringLiteral("c"), {{QStringLiteral("X-A"), QStringLiteral("b")}});
        QCOMPARE(roundTrip(token), token);
        const ODRTokenResponse tokenResponse(
            token, json("{\"access_token\":\"a\",\"expires_in\":10,\"refresh_token\":\"r\",\"n\":{\"k\":2}}"));
        QCOMPARE(roundTrip(tokenResponse), tokenResponse);
        const ODRRegistrationRequest registration(configuration(), {kRedirect}, QStringList{QStringLiteral("code")},
                                                  std::nullopt, QStringLiteral("public"), std::nullopt,
                                                  QStringLiteral("iat"), {{QStringLiteral("k"), QStringLiteral("v")}});
        QCOMPARE(roundTrip(registration), registration);
        const auto registered = ODRRegistrationResponse::fromParameters(
            registration, json("{\"client_id\":\"c\",\"client_id_issued_at\":5,\"registration_access_token\":\"t\","
                               "\"registration_client_uri\":\"https://op/r\"}"));
        // roundTrip yields an optional, so it is compared against the optional response directly.
        QCOMPARE(roundTrip(*registered), registered);
        const ODREndSessionRequest endSession(configuration(), QStringLiteral("hint"), kRedirect, QStringLiteral("s"));
        QCOMPARE(roundTrip(endSession), endSession);
        const ODREndSessionResponse endResponse(endSession, {{QStringLiteral("state"), QStringLiteral("s")}});
        QCOMPARE(roundTrip(endResponse), endResponse);
    }

    void theRegistrationTokenTravelsOnlyAsAWholeBearerHeader_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<QByteArray>("authorization"); // empty: no request is formed
        QTest::newRow("a plain token becomes the bearer header") << "iat-1" << QByteArray("Bearer iat-1");
        QTest::newRow("a token holding a line break forms no request") << "iat\r\nX-Injected: 1" << QByteArray();
    }

    // URLRequest() refuses to form any request when the token contains CR LF, so the token can
    // never start a new header line.
    void theRegistrationTokenTravelsOnlyAsAWholeBearerHeader()
    {
        QFETCH(QString, token);
        QFETCH(QByteArray, authorization);
        const ODRRegistrationRequest registration(configuration(), {kRedirect}, std::nullopt, std::nullopt,
                                                  std::nullopt, std::nullopt, token);
        const auto request = registration.URLRequest();
        QCOMPARE(request.has_value(), !authorization.isEmpty());
        if (request)
            QCOMPARE(request->header("Authorization"), authorization);
    }

    // A token request archive is refused outright by a reader that expects a token-response class.
    void archiveOfAnotherClassIsNotAccepted()
    {
        const QByteArray data = codeExchange().archive().archivedData();
        QVERIFY(!tavi::KeyedArchiveReader::fromArchivedData(data, {ODRTokenResponse::className}));
        // A nested object of the wrong class reads as no object, not as garbage.
        tavi::KeyedArchiveWriter forged(ODRTokenResponse::className);
        // The outer class matches, so the reader opens. The nested "request" is a service
        // configuration, though, and because the response needs its request, the whole decode
        // returns nullopt.
        forged.encodeObject(QStringLiteral("request"), configuration().archive());
        const auto reader =
            tavi::KeyedArchiveReader::fromArchivedData(forged.archivedData(), {ODRTokenResponse::className});
        QVERIFY(reader);
        QCOMPARE(ODRTokenResponse::decodeWithCoder(*reader), std::nullopt);
    }
};

QTEST_GUILESS_MAIN(TestOdavuMessages)
#include "tst_odavu_messages.moc"
