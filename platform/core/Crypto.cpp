/*
 * Thin wrappers over Qt's SHA-256, URL-safe Base64 and the operating system's random generator.
 */
#include "platform/core/Crypto.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

namespace tavi::crypto {

QByteArray sha256(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}

QByteArray base64url(const QByteArray &data)
{
    return data.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QByteArray randomBytes(qsizetype count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    auto *generator = QRandomGenerator::system();
    // Each byte is drawn separately as a value in 0..255; a count of zero gives an empty array.
    for (qsizetype i = 0; i < count; ++i)
        bytes[i] = static_cast<char>(generator->bounded(256));
    return bytes;
}

} // namespace tavi::crypto
