/*
 * Builds, checks and persists the parameters of an OAuth authorization request. The constructor
 * accepts only the code and hybrid response types and raises an exception for any other, so every
 * object in hand carries a supported type. The withScopes factories fill in a random state, nonce
 * and PKCE code verifier with its S256 challenge, while withScopesAndNonce takes the nonce from
 * the caller. authorizationRequestURL turns the fields into the query of the configured
 * authorization endpoint. archive and decodeWithCoder round-trip the fields under the same keys,
 * and decoding yields no value where construction would throw.
 */
#include "Odavu/ODRAuthorizationRequest.h"

#include "Odavu/KeyedArchiveReader.h"
#include "Odavu/KeyedArchiveWriter.h"
#include "Odavu/ODRArchiveHelpers.h"
#include "Odavu/ODRDescription.h"
#include "Odavu/ODRErrorUtilities.h"
#include "Odavu/ODRScopeUtilities.h"
#include "Odavu/ODRTokenUtilities.h"
#include "Odavu/ODRURLQueryComponent.h"

namespace {
// Sent by the factories as code_challenge_method, naming the SHA-256 transform that
// codeChallengeS256ForVerifier applies.
const QString kS256 = QStringLiteral("S256");
// Size handed to randomURLSafeStringWithSize for the code verifier, the state and the nonce alike.
constexpr qsizetype kStateSizeBytes = 32;
} // namespace

ODRAuthorizationRequest::ODRAuthorizationRequest(
    ODRServiceConfiguration configuration, QString clientId, std::optional<QString> clientSecret,
    std::optional<QString> scope, std::optional<QUrl> redirectURL, QString responseType, std::optional<QString> state,
    std::optional<QString> nonce, std::optional<QString> codeVerifier, std::optional<QString> codeChallenge,
    std::optional<QString> codeChallengeMethod, QVariantMap additionalParameters)
    : m_configuration(std::move(configuration)),
      m_responseType(std::move(responseType)),
      m_clientID(std::move(clientId)),
      m_clientSecret(std::move(clientSecret)),
      m_scope(std::move(scope)),
      m_redirectURL(std::move(redirectURL)),
      m_state(std::move(state)),
      m_nonce(std::move(nonce)),
      m_codeVerifier(std::move(codeVerifier)),
      m_codeChallenge(std::move(codeChallenge)),
      m_codeChallengeMethod(std::move(codeChallengeMethod)),
      m_additionalParameters(std::move(additionalParameters))
{
    // Checked after every member is set, using the stored copy. For example, "token" or "id_token"
    // alone throws, so no request with such a type is returned.
    if (!isSupportedResponseType(m_responseType))
        ODRErrorUtilities::raiseException(
            QStringLiteral("ODRAuthorizationRequest"),
            QStringLiteral("The response_type \"%1\" isn't supported. Odavu only supports the \"code\" or "
                           "\"code id_token\" response_type.")
                .arg(m_responseType));
}

ODRAuthorizationRequest ODRAuthorizationRequest::withScopes(ODRServiceConfiguration configuration, QString clientId,
                                                            std::optional<QString> clientSecret,
                                                            const QStringList &scopes, std::optional<QUrl> redirectURL,
                                                            QString responseType, QVariantMap additionalParameters)
{
    // State and nonce come from separate calls, so they are independent random values. The stored
    // challenge is derived from the very verifier that is stored.
    const QString verifier = generateCodeVerifier();
    const QString state = generateState();
    const QString nonce = generateState();
    return ODRAuthorizationRequest(std::move(configuration), std::move(clientId), std::move(clientSecret),
                                   ODRScopeUtilities::scopesWithArray(scopes), std::move(redirectURL),
                                   std::move(responseType), state, nonce, verifier,
                                   codeChallengeS256ForVerifier(verifier), kS256, std::move(additionalParameters));
}

ODRAuthorizationRequest ODRAuthorizationRequest::withScopes(ODRServiceConfiguration configuration, QString clientId,
                                                            const QStringList &scopes, std::optional<QUrl> redirectURL,
                                                            QString responseType, QVariantMap additionalParameters)
{
    // Same as above, with no client secret.
    return withScopes(std::move(configuration), std::move(clientId), std::nullopt, scopes, std::move(redirectURL),
                      std::move(responseType), std::move(additionalParameters));
}

ODRAuthorizationRequest ODRAuthorizationRequest::withScopesAndNonce(ODRServiceConfiguration configuration,
                                                                    QString clientId, const QStringList &scopes,
                                                                    std::optional<QUrl> redirectURL,
                                                                    QString responseType, std::optional<QString> nonce,
                                                                    QVariantMap additionalParameters)
{
    // The caller's nonce is used as given; a null one means no nonce parameter is sent. No client
    // secret is stored.
    const QString verifier = generateCodeVerifier();
    return ODRAuthorizationRequest(std::move(configuration), std::move(clientId), std::nullopt,
                                   ODRScopeUtilities::scopesWithArray(scopes), std::move(redirectURL),
                                   std::move(responseType), generateState(), std::move(nonce), verifier,
                                   codeChallengeS256ForVerifier(verifier), kS256, std::move(additionalParameters));
}

QString ODRAuthorizationRequest::generateCodeVerifier()
{
    // A failed random generation gives an empty string rather than no value, so the field stays
    // set.
    return ODRTokenUtilities::randomURLSafeStringWithSize(kStateSizeBytes).value_or(QString());
}

QString ODRAuthorizationRequest::generateState()
{
    return ODRTokenUtilities::randomURLSafeStringWithSize(kStateSizeBytes).value_or(QString());
}

// A null verifier gives a null challenge. Otherwise the challenge is the SHA-256 digest of the
// verifier, base64url-encoded without padding.
std::optional<QString> ODRAuthorizationRequest::codeChallengeS256ForVerifier(const std::optional<QString> &codeVerifier)
{
    if (!codeVerifier)
        return std::nullopt;
    return ODRTokenUtilities::encodeBase64urlNoPadding(ODRTokenUtilities::sha256(*codeVerifier));
}

bool ODRAuthorizationRequest::isSupportedResponseType(const QString &responseType)
{
    // Exact string comparison: both orders of the hybrid type pass, while "id_token" alone or
    // extra spaces fail.
    return responseType == QStringLiteral("code") || responseType == QStringLiteral("code id_token") ||
           responseType == QStringLiteral("id_token code");
}

QUrl ODRAuthorizationRequest::authorizationRequestURL() const
{
    ODRURLQueryComponent query;
    // response_type and client_id go first, then the caller's extra parameters, then each optional
    // field only when it is set.
    query.addParameter(QStringLiteral("response_type"), m_responseType);
    query.addParameter(QStringLiteral("client_id"), m_clientID);
    query.addParameters(m_additionalParameters);
    if (m_redirectURL)
        query.addParameter(QStringLiteral("redirect_uri"), m_redirectURL->toString(QUrl::FullyEncoded));
    if (m_scope)
        query.addParameter(QStringLiteral("scope"), *m_scope);
    if (m_state)
        query.addParameter(QStringLiteral("state"), *m_state);
    if (m_nonce)
        query.addParameter(QStringLiteral("nonce"), *m_nonce);
    if (m_codeChallenge)
        query.addParameter(QStringLiteral("code_challenge"), *m_codeChallenge);
    if (m_codeChallengeMethod)
        query.addParameter(QStringLiteral("code_challenge_method"), *m_codeChallengeMethod);
    // A configuration without an authorization endpoint yields the query on an empty URL.
    return query.URLByReplacingQueryInURL(m_configuration.authorizationEndpoint().value_or(QUrl()));
}

QString ODRAuthorizationRequest::description() const
{
    // The text holds the full URL, so the state, nonce and challenge appear in it. The code
    // verifier and client secret are not query parameters, so they do not.
    return QStringLiteral("<ODRAuthorizationRequest: %1, request: %2>")
        .arg(ODRDescription::address(this), authorizationRequestURL().toString(QUrl::FullyEncoded));
}

tavi::KeyedArchiveWriter ODRAuthorizationRequest::archive() const
{
    // Every field is written under the key decodeWithCoder reads, with the configuration as a
    // nested archive.
    tavi::KeyedArchiveWriter coder(className);
    coder.encodeObject(QStringLiteral("configuration"), m_configuration.archive());
    coder.encodeString(QStringLiteral("response_type"), m_responseType);
    coder.encodeString(QStringLiteral("client_id"), m_clientID);
    coder.encodeString(QStringLiteral("client_secret"), m_clientSecret);
    coder.encodeString(QStringLiteral("scope"), m_scope);
    coder.encodeURL(QStringLiteral("redirect_uri"), m_redirectURL);
    coder.encodeString(QStringLiteral("state"), m_state);
    coder.encodeString(QStringLiteral("nonce"), m_nonce);
    coder.encodeString(QStringLiteral("code_verifier"), m_codeVerifier);
    coder.encodeString(QStringLiteral("code_challenge"), m_codeChallenge);
    coder.encodeString(QStringLiteral("code_challenge_method"), m_codeChallengeMethod);
    coder.encodePlist(QStringLiteral("additionalParameters"), m_additionalParameters);
    return coder;
}

std::optional<ODRAuthorizationRequest> ODRAuthorizationRequest::decodeWithCoder(const tavi::KeyedArchiveReader &coder)
{
    // Configuration, response type and client ID are required; every other field may be absent.
    auto configuration =
        ODRArchiveHelpers::decodeNested<ODRServiceConfiguration>(coder, QStringLiteral("configuration"));
    const auto responseType = coder.decodeString(QStringLiteral("response_type"));
    const auto clientID = coder.decodeString(QStringLiteral("client_id"));
    // Archived bytes are outside input: an unsupported response type reads as no object.
    if (!configuration || !responseType || !clientID || !isSupportedResponseType(*responseType))
        return std::nullopt;
    // Extra parameters that are missing or not a dictionary decode as an empty map.
    return ODRAuthorizationRequest(
        *configuration, *clientID, coder.decodeString(QStringLiteral("client_secret")),
        coder.decodeString(QStringLiteral("scope")), coder.decodeURL(QStringLiteral("redirect_uri")), *responseType,
        coder.decodeString(QStringLiteral("state")), coder.decodeString(QStringLiteral("nonce")),
        coder.decodeString(QStringLiteral("code_verifier")), coder.decodeString(QStringLiteral("code_challenge")),
        coder.decodeString(QStringLiteral("code_challenge_method")),
        ODRArchiveHelpers::decodeStringDictionary(coder, QStringLiteral("additionalParameters")));
}

// Compares every field, the generated ones included. Two withScopes calls with the same arguments
// therefore give unequal requests unless their random values happen to coincide.
bool ODRAuthorizationRequest::operator==(const ODRAuthorizationRequest &o) const
{
    return m_configuration == o.m_configuration && m_responseType == o.m_responseType && m_clientID == o.m_clientID &&
           m_clientSecret == o.m_clientSecret && m_scope == o.m_scope && m_redirectURL == o.m_redirectURL &&
           m_state == o.m_state && m_nonce == o.m_nonce && m_codeVerifier == o.m_codeVerifier &&
           m_codeChallenge == o.m_codeChallenge && m_codeChallengeMethod == o.m_codeChallengeMethod &&
           m_additionalParameters == o.m_additionalParameters;
}
