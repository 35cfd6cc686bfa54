#pragma once

#include <QByteArray>
#include <QString>

namespace tavi {

// `length` characters of "0-9A-Za-z-_", each from one byte of the system's secure
// generator (the byte modulo 64).
QString randomURLSafeString(qsizetype length);
// The same from bytes given by the caller, so the mapping can be checked.
QString urlSafeStringFromBytes(const QByteArray &bytes);

// The SHA-256 of the text's UTF-8 bytes as 64 lower-case hexadecimal digits.
QString sha256Hex(const QString &text);

} // namespace tavi
