/*
 * Runs the network and redirect steps of an OAuth and OpenID Connect client. It presents
 * authorization and end-session requests through an external user agent and checks the redirect
 * parameters that come back. It also exchanges codes for tokens, fetches discovery documents and
 * registers clients. Each network call passes its result to a lambda that sorts it into transport
 * failure, HTTP failure, parse failure or success, and posts the outcome to the main thread
 * through dispatchToMain. Token responses carrying an ID token are parsed and checked before
 * delivery, and discovery documents must pass unacceptableDiscovery.
 */
#include "Odavu/ODRAuthorizationService.h"

#include "Odavu/ODRClock.h"
#include "Odavu/ODRErrorUtilities.h"
#include "Odavu/ODRIDToken.h"
#include "Odavu/ODRURLQueryComponent.h"
#include "Odavu/ODRURLSessionProvider.h"
#include "platform/core/AppConfig.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

using tavi::Error;

namespace {

QString describeError(const Error &error)
{
    return error.localizedDescription();
}

// Only a top-level JSON object is accepted. A valid array or scalar also fails, with the text "not
// a JSON object" and the parser's NoError code. parseError may be null when the caller needs only
// success or failure.
std::optional<QVariantMap> parseJSONObject(const QByteArray &data, Error *parseError)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        const QString text =
            error.error != QJsonParseError::NoError ? error.errorString() : QStringLiteral("not a JSON object");
        if (parseError)
            *parseError =
                Error(QStringLiteral("QJsonParseError"), error.error, {{Error::localizedDescriptionKey, text}});
        return std::nullopt;
    }
    return document.object().toVariantMap();
}

QString urlText(const QUrl &url)
{
    // Error messages show the percent-encoded form of the URL that was requested.
    return url.toString(QUrl::FullyEncoded);
}

// The document must name the issuer it was fetched for, and every endpoint it lists
// must be https (plain http only on this machine): a code, verifier or token must
// never be steered to another issuer or across the network in the clear.
std::optional<QString> unacceptableDiscovery(const ODRServiceDiscovery &discovery, const QUrl &discoveryURL)
{
    static const QString wellKnown = QStringLiteral("/.well-known/openid-configuration");
    const auto withoutTrailingSlash = [](QUrl url) {
        QString path = url.path();
        while (path.endsWith(u'/'))
            path.chop(1);
        url.setPath(path);
        url.setQuery(QString());
        url.setFragment(QString());
        return url.adjusted(QUrl::NormalizePathSegments);
    };
    const auto issuer = discovery.issuer();
    // The issuer check runs only when the discovery URL ends in the well-known suffix; any other
    // URL has no expected issuer to derive, so only the endpoint check below applies.
    if (discoveryURL.path().endsWith(wellKnown)) {
        QUrl expected = discoveryURL;
        expected.setPath(discoveryURL.path().chopped(wellKnown.size()));
        // A document that names no issuer fails here as well.
        if (!issuer || withoutTrailingSlash(*issuer) != withoutTrailingSlash(expected))
            return QStringLiteral("Issuer mismatch: expected %1 but the document names %2")
                .arg(withoutTrailingSlash(expected).toString(QUrl::FullyEncoded),
                     issuer ? issuer->toString(QUrl::FullyEncoded) : QStringLiteral("(null)"));
    }
    // Absent endpoints are skipped; each one present, the issuer included, must pass the test
    // below.
    const std::pair<const char *, std::optional<QUrl>> endpoints[] = {
        {"issuer", issuer},
        {"authorization_endpoint", discovery.authorizationEndpoint()},
        {"token_endpoint", discovery.tokenEndpoint()},
        {"jwks_uri", discovery.jwksURL()},
        {"userinfo_endpoint", discovery.userinfoEndpoint()},
        {"registration_endpoint", discovery.registrationEndpoint()},
        {"end_session_endpoint", discovery.endSessionEndpoint()},
        {"device_authorization_endpoint", discovery.deviceAuthorizationEndpoint()},
    };
    for (const auto &[key, url] : endpoints) {
        // Besides isSecureOrLoopback, the scheme must start with "http" (which "https" does), so a
        // URL with any other scheme is refused. The first failing entry is the one named in the
        // message.
        if (url && !(tavi::config::isSecureOrLoopback(*url) && url->scheme().startsWith(u"http", Qt::CaseInsensitive)))
            return QStringLiteral("Insecure URL: %1").arg(QLatin1String(key));
    }
    return std::nullopt;
}

} // namespace

void ODRAuthorizationService::dispatchToMain(std::function<void()> fn)
{
    // Queued on the application object, so fn runs later in the thread that owns it and never
    // inline inside the network callback. A QCoreApplication must exist for this to work.
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

bool ODRAuthorizationService::URLMatchesRedirectionURL(const QUrl &URL, const std::optional<QUrl> &redirectionURL)
{
    return ODRExternalUserAgentFlowSupport::URLMatchesRedirectionURL(URL, redirectionURL);
}

// ---- flows ----------------------------------------------------------------------

bool ODRExternalUserAgentFlowSupport::URLMatchesRedirectionURL(const QUrl &URL,
                                                               const std::optional<QUrl> &redirectionURL)
{
    // With no redirect URL configured, no incoming URL can match.
    if (!redirectionURL)
        return false;
    const QUrl a = URL.adjusted(QUrl::NormalizePathSegments);
    const QUrl b = redirectionURL->adjusted(QUrl::NormalizePathSegments);
    // Query and fragment are not compared, so the parameters appended on the redirect don't affect
    // the match; for example, myapp:/cb?code=x matches myapp:/cb. The scheme is compared
    // case-insensitively and the other parts exactly, after normalising path segments.
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 && a.userName() == b.userName() &&
           a.password() == b.password() && a.host() == b.host() && a.port() == b.port() && a.path() == b.path();
}

Error ODRExternalUserAgentFlowSupport::redirectMismatchError()
{
    return ODRErrorUtilities::errorWithCode(ODRGeneralErrorRedirectURIMismatch, std::nullopt,
                                            QStringLiteral("URL does not match the expected redirect URI."));
}

Error ODRExternalUserAgentFlowSupport::noPendingFlowError()
{
    return ODRErrorUtilities::errorWithCode(ODRGeneralErrorNoPendingAuthorizationFlow, std::nullopt,
                                            QStringLiteral("There is no pending authorization flow to resume."));
}

Error ODRExternalUserAgentFlowSupport::userAgentNotShownError()
{
    return ODRErrorUtilities::errorWithCode(ODRGeneralErrorSafariOpen, std::nullopt,
                                            QStringLiteral("Unable to open your web browser."));
}

Error ODRExternalUserAgentFlowSupport::cancelledError(const std::optional<QString> &description)
{
    return ODRErrorUtilities::errorWithCode(ODRGeneralErrorUserCanceledFlow, std::nullopt, description);
}

std::optional<Error> ODRExternalUserAgentFlowSupport::stateMismatch(const std::optional<QString> &expected,
                                                                    const std::optional<QString> &actual,
                                                                    const QVariantMap &parameters,
                                                                    const QString &responseDescription)
{
    // Two absent states count as a match; one absent and one present is a mismatch.
    if (expected == actual)
        return std::nullopt;
    // The error info keeps every redirect parameter alongside the description.
    QVariantMap info = parameters;
    info.insert(Error::localizedDescriptionKey,
                QStringLiteral("State mismatch, expecting %1 but got %2 in authorization response %3")
                    .arg(expected.value_or(QStringLiteral("(null)")), actual.value_or(QStringLiteral("(null)")),
                         responseDescription));
    return Error(ODRErrorDomainOAuthAuthorization, ODROAuthErrorClientError, info);
}

ODRAuthorizationSession::Outcome ODRAuthorizationSession::outcomeForParameters(const QVariantMap &parameters) const
{
    // An "error" parameter is handled before state is looked at, so an error redirect is reported
    // as the server's OAuth error even when its state is wrong or missing.
    if (parameters.contains(QStringLiteral("error")))
        return {std::nullopt,
                ODRErrorUtilities::OAuthErrorWithDomain(ODRErrorDomainOAuthAuthorization, parameters, std::nullopt)};
    ODRAuthorizationResponse response(m_request, parameters);
    if (auto failure = ODRExternalUserAgentFlowSupport::stateMismatch(m_request.state(), response.state(), parameters,
                                                                      response.description()))
        return {std::nullopt, failure};
    return {std::move(response), std::nullopt};
}

ODREndSessionImplementation::Outcome
ODREndSessionImplementation::outcomeForParameters(const QVariantMap &parameters) const
{
    // End-session redirects have no error branch; any redirect whose state matches becomes a
    // response.
    ODREndSessionResponse response(m_request, parameters);
    if (auto failure = ODRExternalUserAgentFlowSupport::stateMismatch(m_request.state(), response.state(), parameters,
                                                                      response.description()))
        return {std::nullopt, failure};
    return {std::move(response), std::nullopt};
}

// ---- service ------------------------------------------------------------------------

std::shared_ptr<ODRExternalUserAgentSession>
ODRAuthorizationService::presentAuthorizationRequest(const ODRAuthorizationRequest &request,
                                                     std::shared_ptr<ODRExternalUserAgent> externalUserAgent,
                                                     ODRAuthorizationSession::Callback callback)
{
    auto session = std::make_shared<ODRAuthorizationSession>(request);
    session->presentAuthorizationWithExternalUserAgent(std::move(externalUserAgent), std::move(callback));
    return session;
}

std::shared_ptr<ODRExternalUserAgentSession>
ODRAuthorizationService::presentEndSessionRequest(const ODREndSessionRequest &request,
                                                  std::shared_ptr<ODRExternalUserAgent> externalUserAgent,
                                                  ODREndSessionImplementation::Callback callback)
{
    auto session = std::make_shared<ODREndSessionImplementation>(request);
    session->presentAuthorizationWithExternalUserAgent(std::move(externalUserAgent), std::move(callback));
    return session;
}

void ODRAuthorizationService::performTokenRequest(const ODRTokenRequest &request, TokenCallback callback)
{
    // Without the original authorization response, checkIDToken skips its nonce check.
    performTokenRequest(request, std::nullopt, std::move(callback));
}

namespace {
std::optional<Error> checkIDToken(const ODRIDToken &idToken, const ODRTokenRequest &request,
                                  const std::optional<ODRAuthorizationResponse> &authorizationResponse)
{
    // Each failure is reported as an ID-token validation error, and the checks stop at the first
    // one that fails.
    auto invalid = [](const QString &text) {
        return ODRErrorUtilities::errorWithCode(ODRGeneralErrorIDTokenFailedValidation, std::nullopt, text);
    };
    const auto &issuer = request.configuration().issuer();
    // The issuer is not checked when the configuration has none.
    if (issuer && idToken.issuer() != *issuer)
        return invalid(QStringLiteral("Issuer mismatch"));
    // Deliberately "aud contains the client, or azp is the client": cross-client tokens
    // name the server's client as audience and this app as authorized party.
    if (!idToken.audience().contains(request.clientID()) &&
        idToken.claims().value(QStringLiteral("azp")) != QVariant(request.clientID()))
        return invalid(QStringLiteral("Audience mismatch"));
    const QDateTime now = ODRClock::now();
    // A token whose expiry equals the current second still passes; one second past it fails.
    if (now.secsTo(idToken.expiresAt()) < 0)
        return invalid(QStringLiteral("ID Token expired"));
    const qint64 tolerance = ODRAuthorizationService::kIssuedAtTolerance.count();
    // The window is symmetric: iat may lie up to the tolerance in seconds either before or after
    // now. With a tolerance of 600, for example, an iat 601 seconds ago fails.
    if (std::abs(now.secsTo(idToken.issuedAt())) > tolerance)
        return invalid(
            QStringLiteral("Issued at time is more than %1 seconds before or after the current time").arg(tolerance));
    // Checked only for code grants where the original response was passed in and its request has a
    // nonce. An ID token without a nonce then fails, because absent differs from present.
    if (request.grantType() == ODRGrantTypeAuthorizationCode && authorizationResponse &&
        authorizationResponse->request().nonce() && idToken.nonce() != authorizationResponse->request().nonce())
        return invalid(QStringLiteral("Nonce mismatch"));
    return std::nullopt;
}
} // namespace

void ODRAuthorizationService::performTokenRequest(
    const ODRTokenRequest &request, const std::optional<ODRAuthorizationResponse> &originalAuthorizationResponse,
    TokenCallback callback)
{
    // Built once, so the same URL is both requested and quoted in error messages.
    const ODRURLRequest urlRequest = request.URLRequest();
    // request, originalAuthorizationResponse and callback are captured by value because the lambda
    // runs after this call has returned.
    ODRURLSessionProvider::session()->dataTask(urlRequest, [request, originalAuthorizationResponse, callback,
                                                            url = urlRequest.url](const ODRHTTPResult &result) {
        auto deliver = [callback](std::optional<ODRTokenResponse> response, std::optional<Error> error) {
            dispatchToMain(
                [callback, response = std::move(response), error = std::move(error)] { callback(response, error); });
        };
        if (result.transportError) {
            deliver(std::nullopt, ODRErrorUtilities::errorWithCode(
                                      ODRGeneralErrorNetwork, result.transportError,
                                      QStringLiteral("Connection error making token request to '%1': %2.")
                                          .arg(urlText(url), describeError(*result.transportError))));
            return;
        }
        // Any status other than exactly 200 fails, including other 2xx codes.
        if (result.statusCode != 200) {
            const Error httpError = ODRErrorUtilities::HTTPErrorWithHTTPResponse(result.statusCode, result.data);
            // Only 4xx bodies are read as OAuth errors, and only when they are JSON objects with
            // an "error" key. Anything else, every 5xx included, becomes a server error wrapping
            // the HTTP error.
            if (result.statusCode >= 400 && result.statusCode <= 499) {
                const auto json = parseJSONObject(result.data, nullptr);
                if (json && json->contains(QStringLiteral("error"))) {
                    deliver(std::nullopt,
                            ODRErrorUtilities::OAuthErrorWithDomain(ODRErrorDomainOAuthToken, *json, httpError));
                    return;
                }
            }
            deliver(std::nullopt, ODRErrorUtilities::errorWithCode(
                                      ODRGeneralErrorServer, httpError,
                                      QStringLiteral("Non-200 HTTP response (%1) making token request to '%2'.")
                                          .arg(result.statusCode)
                                          .arg(urlText(url))));
            return;
        }
        // A 200 body must be a JSON object; the parser's error is kept as the underlying error.
        Error parseError;
        const auto json = parseJSONObject(result.data, &parseError);
        if (!json) {
            deliver(
                std::nullopt,
                ODRErrorUtilities::errorWithCode(
                    ODRGeneralErrorJSONDeserialization, parseError,
                    QStringLiteral("JSON error parsing token response: %1").arg(parseError.localizedDescription())));
            return;
        }
        ODRTokenResponse response(request, *json);
        // With no ID token, the response is delivered without any ID-token checks.
        if (!response.idToken()) {
            deliver(response, std::nullopt);
            return;
        }
        const auto idToken = ODRIDToken::fromIDTokenString(*response.idToken());
        // An ID token that can't be parsed fails the whole exchange; the other tokens in the
        // response are not delivered.
        if (!idToken) {
            deliver(std::nullopt, ODRErrorUtilities::errorWithCode(ODRGeneralErrorIDTokenParsing, std::nullopt,
                                                                   QStringLiteral("ID Token parsing failed")));
            return;
        }
        // checkIDToken uses the original response only for its nonce.
        if (auto failure = checkIDToken(*idToken, request, originalAuthorizationResponse)) {
            deliver(std::nullopt, failure);
            return;
        }
        deliver(response, std::nullopt);
    });
}

void ODRAuthorizationService::discoverServiceConfigurationForIssuer(const QUrl &issuerURL,
                                                                    ConfigurationCallback completion)
{
    QUrl url = issuerURL;
    QString path = url.path();
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    url.setPath(path + QStringLiteral(".well-known/openid-configuration"));
    discoverServiceConfigurationForDiscoveryURL(url, std::move(completion));
}

void ODRAuthorizationService::discoverServiceConfigurationForDiscoveryURL(const QUrl &discoveryURL,
                                                                          ConfigurationCallback completion)
{
    ODRURLRequest request;
    request.url = discoveryURL;
    // Redirects are followed, but the issuer check compares against the URL asked for (the
    // captured discoveryURL), not the one the redirect landed on.
    request.followsRedirects = true;
    ODRURLSessionProvider::session()->dataTask(request, [completion, discoveryURL](const ODRHTTPResult &result) {
        auto deliver = [completion](std::optional<ODRServiceConfiguration> configuration, std::optional<Error> error) {
            dispatchToMain([completion, configuration = std::move(configuration), error = std::move(error)] {
                completion(configuration, error);
            });
        };
        const QString url = urlText(discoveryURL);
        if (result.transportError) {
            deliver(std::nullopt, ODRErrorUtilities::errorWithCode(
                                      ODRGeneralErrorNetwork, result.transportError,
                                      QStringLiteral("Connection error fetching discovery document '%1': %2.")
                                          .arg(url, describeError(*result.transportError))));
            return;
        }
        // Any status other than exactly 200 is reported under the network error code, with the
        // HTTP error wrapped inside.
        if (result.statusCode != 200) {
            deliver(std::nullopt, ODRErrorUtilities::errorWithCode(
                                      ODRGeneralErrorNetwork,
                                      ODRErrorUtilities::HTTPErrorWithHTTPResponse(result.statusCode, result.data),
                                      QStringLiteral("Non-200 HTTP response (%1) fetching discovery document '%2'.")
                                          .arg(result.statusCode)
                                          .arg(url)));
            return;
        }
        Error documentError;
        const auto discovery = ODRServiceDiscovery::fromJSONData(result.data, &documentError);
        // A body that fromJSONData can't turn into a discovery document is reported with its error
        // as the underlying cause.
        if (!discovery) {
            deliver(std::nullopt,
                    ODRErrorUtilities::errorWithCode(ODRGeneralErrorNetwork, documentError,
                                                     QStringLiteral("JSON error parsing document at '%1': %2")
                                                         .arg(url, documentError.localizedDescription())));
            return;
        }
        // The reason is wrapped as an invalid-discovery-document error under a network error, and
        // it is also repeated in the outer message.
        if (const auto problem = unacceptableDiscovery(*discovery, discoveryURL)) {
            deliver(std::nullopt, ODRErrorUtilities::errorWithCode(
                                      ODRGeneralErrorNetwork,
                                      ODRErrorUtilities::errorWithCode(ODRGeneralErrorInvalidDiscoveryDocument,
                                                                       std::nullopt, *problem),
                                      QStringLiteral("Discovery document at '%1' refused: %2").arg(url, *problem)));
            return;
        }
        // Only a document that passed every check becomes a configuration.
        deliver(ODRServiceConfiguration(*discovery), std::nullopt);
    });
}

void ODRAuthorizationService::performRegistrationRequest(const ODRRegistrationRequest &request,
                                                         RegistrationCallback completion)
{
    // Created before the request is sent, so a serialisation failure also reaches completion on
    // the main thread later, never during this call.
    auto deliverLater = [completion](std::optional<ODRRegistrationResponse> response, std::optional<Error> error) {
        dispatchToMain(
            [completion, response = std::move(response), error = std::move(error)] { completion(response, error); });
    };
    const auto urlRequest = request.URLRequest();
    // When URLRequest yields nothing, no network call is made.
    if (!urlRequest) {
        deliverLater(std::nullopt, ODRErrorUtilities::errorWithCode(
                                       ODRGeneralErrorJSONSerialization, std::nullopt,
                                       QStringLiteral("The registration request could not be serialized as JSON.")));
        return;
    }
    ODRURLSessionProvider::session()->dataTask(*urlRequest, [request, deliverLater,
                                                             url = urlRequest->url](const ODRHTTPResult &result) {
        if (result.transportError) {
            deliverLater(std::nullopt, ODRErrorUtilities::errorWithCode(
                                           ODRGeneralErrorNetwork, result.transportError,
                                           QStringLiteral("Connection error making registration request to '%1': %2.")
                                               .arg(urlText(url), describeError(*result.transportError))));
            return;
        }
        // Both 200 and 201 count as success; the body must then be a JSON object that
        // fromParameters accepts.
        if (result.statusCode == 200 || result.statusCode == 201) {
            Error parseError;
            const auto json = parseJSONObject(result.data, &parseError);
            if (!json) {
                deliverLater(std::nullopt, ODRErrorUtilities::errorWithCode(
                                               ODRGeneralErrorJSONDeserialization, parseError,
                                               QStringLiteral("JSON error parsing registration response: %1")
                                                   .arg(parseError.localizedDescription())));
                return;
            }
            auto response = ODRRegistrationResponse::fromParameters(request, *json);
            if (!response) {
                deliverLater(std::nullopt, ODRErrorUtilities::errorWithCode(
                                               ODRGeneralErrorRegistrationResponseConstruction, std::nullopt,
                                               QStringLiteral("Registration response invalid.")));
                return;
            }
            deliverLater(response, std::nullopt);
            return;
        }
        const Error httpError = ODRErrorUtilities::HTTPErrorWithHTTPResponse(result.statusCode, result.data);
        // Only a 400 status, not all of 4xx as on the token path, is read for an OAuth error body.
        if (result.statusCode == 400) {
            const auto json = parseJSONObject(result.data, nullptr);
            if (json && json->contains(QStringLiteral("error"))) {
                deliverLater(std::nullopt, ODRErrorUtilities::OAuthErrorWithDomain(ODRErrorDomainOAuthRegistration,
                                                                                   *json, httpError));
                return;
            }
        }
        // Every other status becomes a server error that wraps the HTTP error.
        deliverLater(std::nullopt,
                     ODRErrorUtilities::errorWithCode(
                         ODRGeneralErrorServer, httpError,
                         QStringLiteral("Non-200/201 HTTP response (%1) making registration request to '%2'.")
                             .arg(result.statusCode)
                             .arg(urlText(url))));
    });
}
