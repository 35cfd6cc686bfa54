/*
 * Declares the logout request value type: its fields, the URL the browser opens, the redirect
 * scheme the flow waits for, and its archiving.
 */
#pragma once

#include "Odavu/ODRExternalUserAgentRequest.h"
#include "Odavu/ODRServiceConfiguration.h"

#include <QVariantMap>

#include <optional>

// A logout at the provider, shown to the user as a URL.
class ODREndSessionRequest : public ODRExternalUserAgentRequest {
public:
    // Written into each archive as the class name.
    static inline const QString className = QStringLiteral("ODREndSessionRequest");

    // The state is taken as given; a null state is left out of the URL.
    ODREndSessionRequest(ODRServiceConfiguration configuration, std::optional<QString> idTokenHint,
                         std::optional<QUrl> postLogoutRedirectURL, std::optional<QString> state,
                         QVariantMap additionalParameters = {});
    // Generates the state.
    static ODREndSessionRequest withGeneratedState(ODRServiceConfiguration configuration,
                                                   std::optional<QString> idTokenHint,
                                                   std::optional<QUrl> postLogoutRedirectURL,
                                                   QVariantMap additionalParameters = {});

    const ODRServiceConfiguration &configuration() const { return m_configuration; }
    const std::optional<QUrl> &postLogoutRedirectURL() const { return m_postLogoutRedirectURL; }
    const std::optional<QString> &idTokenHint() const { return m_idTokenHint; }
    const std::optional<QString> &state() const { return m_state; }
    const QVariantMap &additionalParameters() const { return m_additionalParameters; }

    // Throws ODRException when the configuration has no end-session endpoint.
    QUrl endSessionRequestURL() const;
    // Same URL as endSessionRequestURL(), so it throws in the same case.
    QUrl externalUserAgentRequestURL() const override { return endSessionRequestURL(); }
    QString redirectScheme() const override
    {
        // Without a post-logout redirect the scheme is empty.
        return m_postLogoutRedirectURL ? m_postLogoutRedirectURL->scheme() : QString();
    }
    QString description() const;

    tavi::KeyedArchiveWriter archive() const;
    // Empty when the nested configuration cannot be decoded.
    static std::optional<ODREndSessionRequest> decodeWithCoder(const tavi::KeyedArchiveReader &coder);

    // Compares all five fields, the configuration included.
    bool operator==(const ODREndSessionRequest &other) const;

private:
    ODRServiceConfiguration m_configuration;
    std::optional<QString> m_idTokenHint;
    std::optional<QUrl> m_postLogoutRedirectURL;
    std::optional<QString> m_state;
    // Sent as query parameters ahead of the named ones.
    QVariantMap m_additionalParameters;
};
