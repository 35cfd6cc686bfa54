/*
 * Declares the registration request as an immutable value built from a service configuration,
 * redirect URIs and optional registration fields. JSONString and URLRequest derive the HTTP form,
 * while archive and decodeWithCoder give a keyed-archive round trip.
 */
#pragma once

#include "Odavu/ODRServiceConfiguration.h"
#include "Odavu/ODRURLRequest.h"

#include <QList>
#include <QStringList>
#include <QVariantMap>

#include <optional>

// A dynamic client registration request for the configuration's registration endpoint.
class ODRRegistrationRequest {
public:
    // Written as the class name of every archive this type produces.
    static inline const QString className = QStringLiteral("ODRRegistrationRequest");

    ODRRegistrationRequest(ODRServiceConfiguration configuration, QList<QUrl> redirectURIs,
                           std::optional<QStringList> responseTypes, std::optional<QStringList> grantTypes,
                           std::optional<QString> subjectType, std::optional<QString> tokenEndpointAuthMethod,
                           std::optional<QString> initialAccessToken, QVariantMap additionalParameters = {});

    const ODRServiceConfiguration &configuration() const { return m_configuration; }
    const std::optional<QString> &initialAccessToken() const { return m_initialAccessToken; }
    // Fixed value, sent in every JSON body.
    QString applicationType() const { return QStringLiteral("native"); }
    const QList<QUrl> &redirectURIs() const { return m_redirectURIs; }
    const std::optional<QStringList> &responseTypes() const { return m_responseTypes; }
    const std::optional<QStringList> &grantTypes() const { return m_grantTypes; }
    const std::optional<QString> &subjectType() const { return m_subjectType; }
    const std::optional<QString> &tokenEndpointAuthenticationMethod() const { return m_tokenEndpointAuthMethod; }
    const QVariantMap &additionalParameters() const { return m_additionalParameters; }

    // Returns nullopt when an additional parameter has no JSON form. URLRequest also returns
    // nullopt when the initial access token cannot form a header.
    std::optional<QByteArray> JSONString() const;
    std::optional<ODRURLRequest> URLRequest() const;
    // The bearer token of the request is never shown.
    QString description() const;

    tavi::KeyedArchiveWriter archive() const;
    static std::optional<ODRRegistrationRequest> decodeWithCoder(const tavi::KeyedArchiveReader &coder);

    // The defaulted comparison compares every member, including the nested configuration and the
    // extra parameters.
    bool operator==(const ODRRegistrationRequest &other) const = default;

private:
    ODRServiceConfiguration m_configuration;
    QList<QUrl> m_redirectURIs;
    // Each unset optional is left out of both the JSON body and the archive.
    std::optional<QStringList> m_responseTypes;
    std::optional<QStringList> m_grantTypes;
    std::optional<QString> m_subjectType;
    std::optional<QString> m_tokenEndpointAuthMethod;
    std::optional<QString> m_initialAccessToken;
    // Merged into the top level of the JSON body, beside the named fields.
    QVariantMap m_additionalParameters;
};
