#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

namespace tavi::testing {

// One section of a compact token: base64url without padding.
inline QString jwtSection(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// An unsigned token in compact form around claims given as text, so that a test can hand
// over claims no JSON writer would produce. Nothing checks a signature where these are
// used: the third section is a placeholder.
inline QString jwt(const QByteArray &claimsText)
{
    return jwtSection(QByteArrayLiteral("{\"alg\":\"none\"}")) + QLatin1Char('.') + jwtSection(claimsText) +
           QLatin1Char('.') + jwtSection(QByteArrayLiteral("sig"));
}

inline QString jwt(const QJsonObject &claims)
{
    return jwt(QJsonDocument(claims).toJson(QJsonDocument::Compact));
}

// An ID token from "https://issuer.test" for the client "client", issued at `issuedAt` and
// good for an hour. `claims` adds the rest (the subject, the e-mail, ...) and may set its
// own expiry.
inline QString idToken(QJsonObject claims, const QDateTime &issuedAt)
{
    claims.insert(QStringLiteral("iss"), QStringLiteral("https://issuer.test"));
    claims.insert(QStringLiteral("aud"), QStringLiteral("client"));
    if (!claims.contains(QStringLiteral("exp")))
        claims.insert(QStringLiteral("exp"), issuedAt.toSecsSinceEpoch() + 3600);
    claims.insert(QStringLiteral("iat"), issuedAt.toSecsSinceEpoch());
    return jwt(claims);
}

} // namespace tavi::testing
