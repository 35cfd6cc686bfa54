/*
 * Declares the registration response, which is always tied to the request that produced it.
 * fromParameters splits server parameters into converted fields keyed by fieldMap and leftover
 * additional parameters, then rejects combinations isValid disallows. decodeWithCoder restores an
 * archived response without that check.
 */
#pragma once

#include "Odavu/ODRFieldMapping.h"
#include "Odavu/ODRRegistrationRequest.h"

#include <QDateTime>

// The registration endpoint's answer. Construction fails on the RFC 7591 rules.
class ODRRegistrationResponse {
public:
    static inline const QString className = QStringLiteral("ODRRegistrationResponse");

    static std::optional<ODRRegistrationResponse> fromParameters(ODRRegistrationRequest request,
                                                                 const QVariantMap &parameters);
    static const ODRFieldMapping::Map &fieldMap();

    const ODRRegistrationRequest &request() const { return m_request; }
    // Not optional: a missing client_id reads as an empty string.
    QString clientID() const { return m_fields.value(QStringLiteral("_clientID")).toString(); }
    std::optional<QDateTime> clientIDIssuedAt() const
    {
        return ODRFieldMapping::date(m_fields, QStringLiteral("_clientIDIssuedAt"));
    }
    std::optional<QString> clientSecret() const
    {
        return ODRFieldMapping::string(m_fields, QStringLiteral("_clientSecret"));
    }
    std::optional<QDateTime> clientSecretExpiresAt() const
    {
        return ODRFieldMapping::date(m_fields, QStringLiteral("_clientSecretExpiresAt"));
    }
    std::optional<QString> registrationAccessToken() const
    {
        return ODRFieldMapping::string(m_fields, QStringLiteral("_registrationAccessToken"));
    }
    std::optional<QUrl> registrationClientURI() const
    {
        return ODRFieldMapping::url(m_fields, QStringLiteral("_registrationClientURI"));
    }
    std::optional<QString> tokenEndpointAuthenticationMethod() const
    {
        return ODRFieldMapping::string(m_fields, QStringLiteral("_tokenEndpointAuthenticationMethod"));
    }
    const QVariantMap &additionalParameters() const { return m_additionalParameters; }

    QString description() const;

    tavi::KeyedArchiveWriter archive() const;
    static std::optional<ODRRegistrationResponse> decodeWithCoder(const tavi::KeyedArchiveReader &coder);

    bool operator==(const ODRRegistrationResponse &other) const = default;

private:
    // Private so that instances come only from fromParameters or decodeWithCoder.
    explicit ODRRegistrationResponse(ODRRegistrationRequest request) : m_request(std::move(request)) {}
    bool isValid() const;

    ODRRegistrationRequest m_request;
    // Keyed by the internal underscore names from fieldMap, not by wire names.
    QVariantMap m_fields;
    QVariantMap m_additionalParameters;
};
