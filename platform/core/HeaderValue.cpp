/*
 * Checks header values byte by byte and builds the bearer Authorization value only when no byte is
 * a control character; tab is rejected too.
 */
#include "platform/core/HeaderValue.h"

#include <algorithm>

namespace tavi::http {

bool isSafeHeaderValue(QByteArrayView value)
{
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

std::optional<QByteArray> bearerAuthorization(const QString &token)
{
    QByteArray value = "Bearer " + token.toUtf8();
    if (!isSafeHeaderValue(value))
        return std::nullopt;
    return value;
}

} // namespace tavi::http
