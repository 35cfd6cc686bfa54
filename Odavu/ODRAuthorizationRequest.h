/*
 * Declares the value type for one authorization request: the constructor and factories build it
 * from a service configuration, client identity, scopes and PKCE, state and nonce values, and the
 * getters expose each stored field. authorizationRequestURL turns it into the URL the external
 * user agent opens, and redirectScheme hands that agent the scheme of the redirect URL. archive
 * and decodeWithCoder write the request to a keyed archive and read it back.
 */
#pragma once

#include "Odavu/ODRExternalUserAgentRequest.h"
#include "Odavu/ODRServiceConfiguration.h"

#include <QStringList>
#include <QVariantMap>

#include <optional>

// One authorization-code request with PKCE S256, state and nonce, shown to the user
// as a URL.
class ODRAuthorizationRequest : public ODRExternalUserAgentRequest {
public:
    static inline const QString className = QStringLiteral("ODRAuthorizationRequest");

    // Throws ODRException for a response type other than "code" or "code id_token".
    ODRAuthorizationRequest(ODRServiceConfiguration configuration, QString clientId,
                            std::optional<QString> clientSecret, std::optional<QString> scope,
                            std::optional<QUrl> redirectURL, QString responseType, std::optional<QString> state,
                            std::optional<QString> nonce, std::optional<QString> codeVerifier,
                            std::optional<QString> codeChallenge, std::optional<QString> codeChallengeMethod,
                            QVariantMap additionalParameters = {});
    // Generates verifier, S256 challenge, state and nonce.
    static ODRAuthorizationRequest withScopes(ODRServiceConfiguration configuration, QString clientId,
                                              std::optional<QString> clientSecret, const QStringList &scopes,
                                              std::optional<QUrl> redirectURL, QString responseType,
                                              QVariantMap additionalParameters = {});
    // Same as the overload above but takes no client secret.
    static ODRAuthorizationRequest withScopes(ODRServiceConfiguration configuration, QString clientId,
                                              const QStringList &scopes, std::optional<QUrl> redirectURL,
                                              QString responseType, QVariantMap additionalParameters = {});
    // Generates verifier, challenge and state; the nonce is the caller's (none stays none).
    static ODRAuthorizationRequest withScopesAndNonce(ODRServiceConfiguration configuration, QString clientId,
                                                      const QStringList &scopes, std::optional<QUrl> redirectURL,
                                                      QString responseType, std::optional<QString> nonce,
                                                      QVariantMap additionalParameters = {});

    static QString generateCodeVerifier();
    static QString generateState();
    // Takes and returns an optional, so the call can be made whether or not a verifier exists.
    static std::optional<QString> codeChallengeS256ForVerifier(const std::optional<QString> &codeVerifier);
    static bool isSupportedResponseType(const QString &responseType);

    const ODRServiceConfiguration &configuration() const { return m_configuration; }
    const QString &responseType() const { return m_responseType; }
    const QString &clientID() const { return m_clientID; }
    const std::optional<QString> &clientSecret() const { return m_clientSecret; }
    const std::optional<QString> &scope() const { return m_scope; }
    const std::optional<QUrl> &redirectURL() const { return m_redirectURL; }
    const std::optional<QString> &state() const { return m_state; }
    const std::optional<QString> &nonce() const { return m_nonce; }
    const std::optional<QString> &codeVerifier() const { return m_codeVerifier; }
    const std::optional<QString> &codeChallenge() const { return m_codeChallenge; }
    const std::optional<QString> &codeChallengeMethod() const { return m_codeChallengeMethod; }
    const QVariantMap &additionalParameters() const { return m_additionalParameters; }

    QUrl authorizationRequestURL() const;
    // The external user agent opens exactly the authorization URL; this override adds nothing to
    // it.
    QUrl externalUserAgentRequestURL() const override { return authorizationRequestURL(); }
    // With no redirect URL the scheme reported is an empty QString, not an error.
    QString redirectScheme() const override { return m_redirectURL ? m_redirectURL->scheme() : QString(); }
    QString description() const;

    // ODRAuthorizationResponse nests this archive under its "request" key.
    tavi::KeyedArchiveWriter archive() const;
    // ODRAuthorizationResponse reads its nested request through this; a nullopt here makes that
    // response fail to decode as well.
    static std::optional<ODRAuthorizationRequest> decodeWithCoder(const tavi::KeyedArchiveReader &coder);

    // Written by hand; the defaulted operator== of ODRAuthorizationResponse relies on it to
    // compare its m_request.
    bool operator==(const ODRAuthorizationRequest &other) const;

private:
    // Copied into the token exchange request built from a response to this request.
    ODRServiceConfiguration m_configuration;
    QString m_responseType;
    QString m_clientID;
    std::optional<QString> m_clientSecret;
    std::optional<QString> m_scope;
    // Also copied into the token exchange request, and supplies the scheme given by
    // redirectScheme.
    std::optional<QUrl> m_redirectURL;
    // Compared with the state on the redirect as optionals; any difference fails the flow,
    // including one side being absent while the other is present.
    std::optional<QString> m_state;
    // When present, the ID token from the code exchange must carry the same nonce. When absent, no
    // nonce check is made.
    std::optional<QString> m_nonce;
    // Sent with the token exchange request so the server can match it against the challenge.
    std::optional<QString> m_codeVerifier;
    std::optional<QString> m_codeChallenge;
    std::optional<QString> m_codeChallengeMethod;
    QVariantMap m_additionalParameters;
};
