/*
 * Compares, hashes and archives an RRDToken by its two optional fields, the token text and the
 * expiry. Tokens are equal only when both texts are present and equal and their expiries are
 * either both absent or both present and equal. The hash mixes the text's hash with the expiry in
 * milliseconds, so equal tokens hash alike. The archive writes both fields under the keys
 * decodeWithCoder reads back.
 */
#include "RiziriRuriDe/RRDToken.h"

#include <QHash>

bool RRDToken::isEqualToToken(const RRDToken &other) const
{
    if (this == &other)
        return true;
    if (!m_tokenString || !other.m_tokenString || *m_tokenString != *other.m_tokenString)
        return false;
    if (!m_expirationDate && !other.m_expirationDate)
        return true;
    return m_expirationDate && other.m_expirationDate && *m_expirationDate == *other.m_expirationDate;
}

size_t RRDToken::hash() const
{
    // An absent text hashes like an empty one and an absent expiry like 0. Two tokens can share a
    // hash without being equal.
    return qHash(m_tokenString.value_or(QString())) ^
           qHash(m_expirationDate ? m_expirationDate->toMSecsSinceEpoch() : 0);
}

tavi::KeyedArchiveWriter RRDToken::archive() const
{
    tavi::KeyedArchiveWriter coder(className);
    coder.encodeString(QStringLiteral("tokenString"), m_tokenString);
    coder.encodeDate(QStringLiteral("expirationDate"), m_expirationDate);
    return coder;
}

std::shared_ptr<const RRDToken> RRDToken::decodeWithCoder(const tavi::KeyedArchiveReader &coder)
{
    return std::make_shared<const RRDToken>(coder.decodeString(QStringLiteral("tokenString")),
                                            coder.decodeDate(QStringLiteral("expirationDate")));
}
