/*
 * Holds the redirect parameters of one authorization request alongside that request. Typed getters
 * read entries that the constructor moved into a field map through fieldMap, and unmapped
 * parameters stay in additionalParameters. tokenExchangeRequest turns a response that carries a
 * code into the token request for the next step.
 */
#pragma once

#include "Odavu/ODRAuthorizationRequest.h"
#include "Odavu/ODRFieldMapping.h"
#include "Odavu/ODRTokenRequest.h"

#include <QDateTime>

// What came back on the redirect of one authorization request.
class ODRAuthorizationResponse {
public:
    static inline const QString className = QStringLiteral("ODRAuthorizationResponse");

    ODRAuthorizationResponse(ODRAuthorizationRequest request, const QVariantMap &parameters);
    static const ODRFieldMapping::Map &fieldMap();

    const ODRAuthorizationRequest &request() const { return m_request; }
    // Getters look up the internal names from fieldMap (such as "_authorizationCode"), not the
    // wire keys (such as "code").
    std::optional<QString> authorizationCode() const
    {
        return ODRFieldMapping::string(m_fields, QStringLiteral("_authorizationCode"));
    }
    std::optional<QString> state() const { return ODRFieldMapping::string(m_fields, QStringLiteral("_state")); }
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
    std::optional<QString> scope() const { return ODRFieldMapping::string(m_fields, QStringLiteral("_scope")); }
    const QVariantMap &additionalParameters() const { return m_additionalParameters; }

    // Throws ODRException when there is no authorization code.
    ODRTokenRequest tokenExchangeRequest(const QVariantMap &additionalParameters = {},
                                         const QVariantMap &additionalHeaders = {}) const;
    // The code and tokens show redacted.
    QString description() const;

    tavi::KeyedArchiveWriter archive() const;
    static std::optional<ODRAuthorizationResponse> decodeWithCoder(const tavi::KeyedArchiveReader &coder);

    // Defaulted, so equality compares the request through its own operator==, then the field map,
    // then the extra parameters.
    bool operator==(const ODRAuthorizationResponse &other) const = default;

private:
    ODRAuthorizationRequest m_request;
    // Keyed by the internal names in fieldMap; both the constructor and decodeWithCoder fill it.
    QVariantMap m_fields;
    QVariantMap m_additionalParameters;
};
