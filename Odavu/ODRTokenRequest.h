/*
 * Declares a request to a token endpoint: the server configuration it targets, the OAuth
 * parameters of one grant, and the grant-type names used with it. Public construction takes every
 * field at once, with either a scope string or a list of scopes. After that the fields are
 * read-only. The request is turned into a URL, a form body or a full HTTP request on demand. A
 * private tag constructor lets decoding set fields without the redirect check.
 */
#pragma once

#include "Odavu/ODRServiceConfiguration.h"
#include "Odavu/ODRURLQueryComponent.h"
#include "Odavu/ODRURLRequest.h"

#include <QStringList>
#include <QVariantMap>

#include <optional>

// Values for the grant_type parameter; the constructor checks only this first one.
inline const QString ODRGrantTypeAuthorizationCode = QStringLiteral("authorization_code");
inline const QString ODRGrantTypeRefreshToken = QStringLiteral("refresh_token");
inline const QString ODRGrantTypePassword = QStringLiteral("password");
inline const QString ODRGrantTypeClientCredentials = QStringLiteral("client_credentials");

// One request to the token endpoint: a code exchange or a refresh.
class ODRTokenRequest {
public:
    static inline const QString className = QStringLiteral("ODRTokenRequest");

    // Throws ODRException for the "authorization_code" grant without a redirect URL.
    ODRTokenRequest(ODRServiceConfiguration configuration, QString grantType, std::optional<QString> authorizationCode,
                    std::optional<QUrl> redirectURL, QString clientID, std::optional<QString> clientSecret,
                    std::optional<QString> scope, std::optional<QString> refreshToken,
                    std::optional<QString> codeVerifier, QVariantMap additionalParameters = {},
                    QVariantMap additionalHeaders = {});
    static ODRTokenRequest withScopes(ODRServiceConfiguration configuration, QString grantType,
                                      std::optional<QString> authorizationCode, std::optional<QUrl> redirectURL,
                                      QString clientID, std::optional<QString> clientSecret, const QStringList &scopes,
                                      std::optional<QString> refreshToken, std::optional<QString> codeVerifier,
                                      QVariantMap additionalParameters = {}, QVariantMap additionalHeaders = {});

    const ODRServiceConfiguration &configuration() const { return m_configuration; }
    const QString &grantType() const { return m_grantType; }
    const std::optional<QString> &authorizationCode() const { return m_authorizationCode; }
    const std::optional<QUrl> &redirectURL() const { return m_redirectURL; }
    const QString &clientID() const { return m_clientID; }
    const std::optional<QString> &clientSecret() const { return m_clientSecret; }
    const std::optional<QString> &scope() const { return m_scope; }
    const std::optional<QString> &refreshToken() const { return m_refreshToken; }
    const std::optional<QString> &codeVerifier() const { return m_codeVerifier; }
    const QVariantMap &additionalParameters() const { return m_additionalParameters; }
    const QVariantMap &additionalHeaders() const { return m_additionalHeaders; }

    QUrl tokenRequestURL() const;
    ODRURLQueryComponent tokenRequestBody() const;
    ODRURLRequest URLRequest() const;
    // The codes, verifier and tokens in the body show redacted.
    QString description() const;

    tavi::KeyedArchiveWriter archive() const;
    static std::optional<ODRTokenRequest> decodeWithCoder(const tavi::KeyedArchiveReader &coder);

    // Defaulted equality compares every field, the configuration included.
    bool operator==(const ODRTokenRequest &other) const = default;

private:
    // Tag type that selects the unchecked constructor; because it is private, only the class
    // itself can use it.
    struct Unchecked {};
    ODRTokenRequest(Unchecked, ODRServiceConfiguration configuration);

    // Held by value, so the request keeps the endpoints it was built with and archives them with
    // itself.
    ODRServiceConfiguration m_configuration;
    QString m_grantType;
    std::optional<QString> m_authorizationCode;
    std::optional<QUrl> m_redirectURL;
    QString m_clientID;
    // Whether this is present alone decides between header and body client authentication in
    // URLRequest.
    std::optional<QString> m_clientSecret;
    std::optional<QString> m_scope;
    std::optional<QString> m_refreshToken;
    std::optional<QString> m_codeVerifier;
    // Merged into the form body after the standard parameters, with each value converted to a
    // string.
    QVariantMap m_additionalParameters;
    // Sent as HTTP headers, with keys and string values converted to UTF-8.
    QVariantMap m_additionalHeaders;
};
