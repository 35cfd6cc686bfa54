/*
 * Small helpers for OAuth token handling: random URL-safe strings, SHA-256 of UTF-8 text,
 * redaction of secrets and form encoding.
 */
#include "Odavu/ODRTokenUtilities.h"

#include "platform/core/Crypto.h"

QString ODRTokenUtilities::encodeBase64urlNoPadding(const QByteArray &data)
{
    // Base64url without padding: 32 bytes give 43 characters instead of 44.
    return QString::fromLatin1(data.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

std::optional<QString> ODRTokenUtilities::randomURLSafeStringWithSize(qsizetype size)
{
    const QByteArray bytes = tavi::crypto::randomBytes(size);
    // A short read from the generator counts as failure, so a shorter string is never returned.
    if (bytes.size() != size)
        return std::nullopt;
    return encodeBase64urlNoPadding(bytes);
}

QByteArray ODRTokenUtilities::sha256(const QString &text)
{
    return tavi::crypto::sha256(text.toUtf8());
}

std::optional<QString> ODRTokenUtilities::redact(const std::optional<QString> &text)
{
    if (!text)
        return std::nullopt;
    return redact(*text);
}

QString ODRTokenUtilities::redact(const QString &text)
{
    if (text.isEmpty())
        return text;
    // Secrets of up to 8 characters are hidden entirely; longer ones keep their first six, so
    // "abcdefghij" becomes "abcdef...[redacted]".
    if (text.size() <= 8)
        return QStringLiteral("[redacted]");
    return text.left(6) + QStringLiteral("...[redacted]");
}

QString ODRTokenUtilities::formUrlEncode(const QString &text)
{
    if (text.isEmpty())
        return text;
    // toPercentEncoding keeps letters, digits and "-._~"; the form set has "~" out
    // and " *" in, and the space becomes "+" afterwards.
    QByteArray encoded = text.toUtf8().toPercentEncoding(QByteArrayLiteral(" *"), QByteArrayLiteral("~"));
    encoded.replace(' ', '+');
    return QString::fromLatin1(encoded);
}
