#pragma once

#include <QByteArray>

namespace tavi::crypto {

QByteArray sha256(const QByteArray &data);

// Base64 with the URL alphabet and no padding, as PKCE and state values need.
QByteArray base64url(const QByteArray &data);

// Bytes from the operating system's secure generator.
QByteArray randomBytes(qsizetype count);

} // namespace tavi::crypto
