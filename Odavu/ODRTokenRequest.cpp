/*
 * Builds the POST to a token endpoint from the request's fields, and archives or restores those
 * fields. tokenRequestBody collects the grant type, scope, redirect URI, refresh token, code and
 * verifier, then any extra parameters. URLRequest sets the form content type. It then adds either
 * a Basic Authorization header, when a client secret exists, or a client_id body parameter. Last
 * come any extra headers and the encoded body. description rebuilds that request and masks values
 * that carry secrets. decodeWithCoder restores the fields through a private constructor that skips
 * the redirect check the public one applies.
 */
#include "Odavu/ODRTokenRequest.h"

#include "Odavu/KeyedArchiveReader.h"
#include "Odavu/KeyedArchiveWriter.h"
#include "Odavu/ODRArchiveHelpers.h"
#include "Odavu/ODRDescription.h"
#include "Odavu/ODRErrorUtilities.h"
#include "Odavu/ODRScopeUtilities.h"
#include "Odavu/ODRTokenUtilities.h"

// Private: stores only the configuration and leaves every other field at its default, for
// decodeWithCoder to fill in.
ODRTokenRequest::ODRTokenRequest(Unchecked, ODRServiceConfiguration configuration)
    : m_configuration(std::move(configuration))
{
}

ODRTokenRequest::ODRTokenRequest(ODRServiceConfiguration configuration, QString grantType,
                                 std::optional<QString> authorizationCode, std::optional<QUrl> redirectURL,
                                 QString clientID, std::optional<QString> clientSecret, std::optional<QString> scope,
                                 std::optional<QString> refreshToken, std::optional<QString> codeVerifier,
                                 QVariantMap additionalParameters, QVariantMap additionalHeaders)
    : m_configuration(std::move(configuration)),
      m_grantType(std::move(grantType)),
      m_authorizationCode(std::move(authorizationCode)),
      m_redirectURL(std::move(redirectURL)),
      m_clientID(std::move(clientID)),
      m_clientSecret(std::move(clientSecret)),
      m_scope(std::move(scope)),
      m_refreshToken(std::move(refreshToken)),
      m_codeVerifier(std::move(codeVerifier)),
      m_additionalParameters(std::move(additionalParameters)),
      m_additionalHeaders(std::move(additionalHeaders))
{
    // Only the authorization_code grant is checked, so a refresh_token grant with no redirect URL
    // is accepted.
    if (m_grantType == ODRGrantTypeAuthorizationCode && !m_redirectURL)
        ODRErrorUtilities::raiseException(
            QStringLiteral("A ODRTokenRequest was created with a grant_type that requires a redirectURL, but a "
                           "null redirectURL was given"));
}

// Same as the constructor, but derives the scope value from a list through
// ODRScopeUtilities::scopesWithArray, so the redirect check applies here too.
ODRTokenRequest ODRTokenRequest::withScopes(ODRServiceConfiguration configuration, QString grantType,
                                            std::optional<QString> authorizationCode, std::optional<QUrl> redirectURL,
                                            QString clientID, std::optional<QString> clientSecret,
                                            const QStringList &scopes, std::optional<QString> refreshToken,
                                            std::optional<QString> codeVerifier, QVariantMap additionalParameters,
                                            QVariantMap additionalHeaders)
{
    return ODRTokenRequest(std::move(configuration), std::move(grantType), std::move(authorizationCode),
                           std::move(redirectURL), std::move(clientID), std::move(clientSecret),
                           ODRScopeUtilities::scopesWithArray(scopes), std::move(refreshToken), std::move(codeVerifier),
                           std::move(additionalParameters), std::move(additionalHeaders));
}

QUrl ODRTokenRequest::tokenRequestURL() const
{
    // A configuration without a token endpoint yields an empty QUrl instead of failing, so the
    // request can still be built.
    return m_configuration.tokenEndpoint().value_or(QUrl());
}

ODRURLQueryComponent ODRTokenRequest::tokenRequestBody() const
{
    ODRURLQueryComponent body;
    body.addParameter(QStringLiteral("grant_type"), m_grantType);
    // Optional fields are added only when set, in this fixed order; a present but empty string is
    // still sent.
    if (m_scope)
        body.addParameter(QStringLiteral("scope"), *m_scope);
    if (m_redirectURL)
        body.addParameter(QStringLiteral("redirect_uri"), m_redirectURL->toString(QUrl::FullyEncoded));
    if (m_refreshToken)
        body.addParameter(QStringLiteral("refresh_token"), *m_refreshToken);
    if (m_authorizationCode)
        body.addParameter(QStringLiteral("code"), *m_authorizationCode);
    if (m_codeVerifier)
        body.addParameter(QStringLiteral("code_verifier"), *m_codeVerifier);
    // Extra parameters come last and are appended, not replaced, so a name already set, such as
    // scope, then carries two values.
    body.addParameters(m_additionalParameters);
    return body;
}

ODRURLRequest ODRTokenRequest::URLRequest() const
{
    ODRURLRequest request;
    request.url = tokenRequestURL();
    request.method = QByteArrayLiteral("POST");
    request.setHeader(QByteArrayLiteral("Content-Type"),
                      QByteArrayLiteral("application/x-www-form-urlencoded; charset=UTF-8"));
    ODRURLQueryComponent body = tokenRequestBody();
    // With a secret, the credentials go in a Basic header and client_id stays out of the body.
    // Without one, client_id is sent in the body and no Authorization header is set.
    if (m_clientSecret) {
        // Each part is form-encoded before the join, so a colon inside the ID cannot split it: ID
        // "a:b" and secret "s" give "a%3Ab:s", and the header carries the Base64 of its UTF-8.
        const QString credentials = ODRTokenUtilities::formUrlEncode(m_clientID) + QLatin1Char(':') +
                                    ODRTokenUtilities::formUrlEncode(*m_clientSecret);
        request.setHeader(QByteArrayLiteral("Authorization"), "Basic " + credentials.toUtf8().toBase64());
    } else {
        body.addParameter(QStringLiteral("client_id"), m_clientID);
    }
    // Extra headers are applied last, after Content-Type and any Authorization header, and each
    // value is converted with QVariant::toString.
    for (auto it = m_additionalHeaders.begin(); it != m_additionalHeaders.end(); ++it)
        request.setHeader(it.key().toUtf8(), it.value().toString().toUtf8());
    // When client_id was added above, it is the last body parameter.
    request.body = body.URLEncodedParameters().toUtf8();
    return request;
}

QString ODRTokenRequest::description() const
{
    // Values under these names pass through redact. client_secret is listed in case it arrives
    // through the additional parameters.
    static const QStringList secrets{QStringLiteral("code"), QStringLiteral("code_verifier"),
                                     QStringLiteral("refresh_token"), QStringLiteral("client_secret")};
    // Builds the real request so the description shows what would be sent; headers, the
    // Authorization header among them, are not shown.
    const ODRURLRequest request = URLRequest();
    ODRURLQueryComponent shown;
    // Parses the encoded body back by giving it a placeholder scheme and a "?", so
    // ODRURLQueryComponent's URL constructor reads it as a query.
    for (const auto &[name, value] :
         ODRURLQueryComponent(QUrl(QStringLiteral("x:?") + QString::fromUtf8(request.body))).queryItems())
        shown.addParameter(name, secrets.contains(name) ? ODRTokenUtilities::redact(value) : value);
    return QStringLiteral("<ODRTokenRequest: %1, request: <URL: %2, HTTPBody: %3>>")
        .arg(ODRDescription::address(this), request.url.toString(QUrl::FullyEncoded), shown.URLEncodedParameters());
}

tavi::KeyedArchiveWriter ODRTokenRequest::archive() const
{
    // The keys written here must match those decodeWithCoder reads; optional fields are handed to
    // the coder as optionals.
    tavi::KeyedArchiveWriter coder(className);
    coder.encodeObject(QStringLiteral("configuration"), m_configuration.archive());
    coder.encodeString(QStringLiteral("grant_type"), m_grantType);
    coder.encodeString(QStringLiteral("code"), m_authorizationCode);
    coder.encodeString(QStringLiteral("client_id"), m_clientID);
    coder.encodeString(QStringLiteral("client_secret"), m_clientSecret);
    coder.encodeURL(QStringLiteral("redirect_uri"), m_redirectURL);
    coder.encodeString(QStringLiteral("scope"), m_scope);
    coder.encodeString(QStringLiteral("refresh_token"), m_refreshToken);
    coder.encodeString(QStringLiteral("code_verifier"), m_codeVerifier);
    coder.encodePlist(QStringLiteral("additionalParameters"), m_additionalParameters);
    coder.encodePlist(QStringLiteral("additionalHeaders"), m_additionalHeaders);
    return coder;
}

std::optional<ODRTokenRequest> ODRTokenRequest::decodeWithCoder(const tavi::KeyedArchiveReader &coder)
{
    auto configuration =
        ODRArchiveHelpers::decodeNested<ODRServiceConfiguration>(coder, QStringLiteral("configuration"));
    // A missing or undecodable configuration fails the whole decode, since every request holds
    // one.
    if (!configuration)
        return std::nullopt;
    // Set directly, without the redirect rule, as the archive holds what was once valid.
    ODRTokenRequest request(Unchecked{}, *configuration);
    // A missing grant type or client ID decodes as an empty string and does not fail the decode.
    request.m_grantType = coder.decodeString(QStringLiteral("grant_type")).value_or(QString());
    request.m_authorizationCode = coder.decodeString(QStringLiteral("code"));
    request.m_clientID = coder.decodeString(QStringLiteral("client_id")).value_or(QString());
    request.m_clientSecret = coder.decodeString(QStringLiteral("client_secret"));
    // The redirect rule is not checked again, so an authorization_code request without a redirect
    // URL can come out of an archive.
    request.m_redirectURL = coder.decodeURL(QStringLiteral("redirect_uri"));
    request.m_scope = coder.decodeString(QStringLiteral("scope"));
    request.m_refreshToken = coder.decodeString(QStringLiteral("refresh_token"));
    request.m_codeVerifier = coder.decodeString(QStringLiteral("code_verifier"));
    request.m_additionalParameters =
        ODRArchiveHelpers::decodeStringDictionary(coder, QStringLiteral("additionalParameters"));
    request.m_additionalHeaders = ODRArchiveHelpers::decodeStringDictionary(coder, QStringLiteral("additionalHeaders"));
    return request;
}
