/*
 * Declares the parsed answer from a token endpoint: the request it answers, the known fields in a
 * map keyed by the private names from fieldMap, and every other returned parameter. Each accessor
 * looks up its key when called, so a field missing from the response reads as none.
 */
#pragma once

#include "Odavu/ODRFieldMapping.h"
#include "Odavu/ODRTokenRequest.h"

#include <QDateTime>

// The parsed answer of the token endpoint. Never fails: whether it is usable is
// the authorization service's judgement.
class ODRTokenResponse {
public:
    static inline const QString className = QStringLiteral("ODRTokenResponse");

    ODRTokenResponse(ODRTokenRequest request, const QVariantMap &parameters);
    static const ODRFieldMapping::Map &fieldMap();

    const ODRTokenRequest &request() const { return m_request; }
    std::optional<QString> accessToken() const
    {
        return ODRFieldMapping::string(m_fields, QStringLiteral("_accessToken"));
    }
    std::optional<QDateTime> accessTokenExpirationDate() const
    {
        return ODRFieldMapping::date(m_fields, QStringLiteral("_accessTokenExpirationDate"));
    }
    std::optional<QString> tokenType() const { return ODRFieldMapping::string(m_fields, QStringLiteral("_tokenType")); }
    std::optional<QString> idToken() const { return ODRFieldMapping::string(m_fields, QStringLiteral("_idToken")); }
    std::optional<QString> refreshToken() const
    {
        return ODRFieldMapping::string(m_fields, QStringLiteral("_refreshToken"));
    }
    std::optional<QString> scope() const { return ODRFieldMapping::string(m_fields, QStringLiteral("_scope")); }
    const QVariantMap &additionalParameters() const { return m_additionalParameters; }

    QString description() const;

    tavi::KeyedArchiveWriter archive() const;
    static std::optional<ODRTokenResponse> decodeWithCoder(const tavi::KeyedArchiveReader &coder);

    bool operator==(const ODRTokenResponse &other) const = default;

private:
    ODRTokenRequest m_request;
    // Keys are the underscore names from fieldMap, not the wire names.
    QVariantMap m_fields;
    // Response parameters that have no entry in fieldMap.
    QVariantMap m_additionalParameters;
};
