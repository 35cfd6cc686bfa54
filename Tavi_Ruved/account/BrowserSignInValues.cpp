/*
 * Maps bytes to URL-safe text, one alphabet symbol per byte, and hashes text to hex digits.
 */
#include "Tavi_Ruved/account/BrowserSignInValues.h"

#include "platform/core/Crypto.h"

namespace tavi {

namespace {
constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-_";
// 64 symbols plus the NUL; 256 being a multiple of 64, byte % 64 picks each equally often, e.g.
// byte 200 gives '8'.
static_assert(sizeof(kAlphabet) == 65);
} // namespace

QString urlSafeStringFromBytes(const QByteArray &bytes)
{
    QString result;
    result.reserve(bytes.size());
    for (const char byte : bytes)
        result.append(QLatin1Char(kAlphabet[static_cast<unsigned char>(byte) % 64]));
    return result;
}

QString randomURLSafeString(qsizetype length)
{
    if (length <= 0)
        return {};
    return urlSafeStringFromBytes(crypto::randomBytes(length));
}

QString sha256Hex(const QString &text)
{
    return QString::fromLatin1(crypto::sha256(text.toUtf8()).toHex());
}

} // namespace tavi
