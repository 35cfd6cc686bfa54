/*
 * Holds a decoded ID token, which only fromIDTokenString can create. It keeps the raw header and
 * claims maps alongside a converted field map. The typed accessors read only the converted map.
 */
#pragma once

#include "Odavu/ODRFieldMapping.h"

#include <QDateTime>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

#include <optional>

// The header and claims of an ID token. The signature is not checked: the token
// comes straight from the token endpoint over verified TLS.
class ODRIDToken {
public:
    static std::optional<ODRIDToken> fromIDTokenString(const QString &idToken);
    static std::optional<QVariantMap> parseJWTSection(const QString &section);
    static std::optional<QByteArray> base64urlNoPaddingDecode(const QString &text);
    static const ODRFieldMapping::Map &fieldMap();

    const QVariantMap &header() const { return m_header; }
    const QVariantMap &claims() const { return m_claims; }
    // These accessors read fields that fromIDTokenString has already required, so they never fall
    // back to an empty default on a token it built.
    QUrl issuer() const { return m_fields.value(QStringLiteral("_issuer")).toUrl(); }
    QString subject() const { return m_fields.value(QStringLiteral("_subject")).toString(); }
    QStringList audience() const { return m_fields.value(QStringLiteral("_audience")).toStringList(); }
    QDateTime expiresAt() const { return m_fields.value(QStringLiteral("_expiresAt")).toDateTime(); }
    QDateTime issuedAt() const { return m_fields.value(QStringLiteral("_issuedAt")).toDateTime(); }
    // The nonce is optional, so absence is reported as nullopt rather than as an empty string.
    std::optional<QString> nonce() const { return ODRFieldMapping::string(m_fields, QStringLiteral("_nonce")); }

private:
    // Private so that every instance comes through fromIDTokenString and has passed its
    // required-claim check.
    ODRIDToken() = default;

    QVariantMap m_header;
    QVariantMap m_claims;
    // Keyed by the internal names from fieldMap, such as "_issuer", not by the claim names.
    QVariantMap m_fields;
};
