#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace tavi::http {

// True when `value` holds no control character (CR, LF, NUL, ...), so it cannot end
// its header line and start another one.
bool isSafeHeaderValue(QByteArrayView value);

// "Bearer <token>", or nothing when the token could break out of the header.
std::optional<QByteArray> bearerAuthorization(const QString &token);

} // namespace tavi::http
