#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

class ODRTokenUtilities {
public:
    static QString encodeBase64urlNoPadding(const QByteArray &data);
    // Absent only when the system's secure generator fails.
    static std::optional<QString> randomURLSafeStringWithSize(qsizetype size);
    static QByteArray sha256(const QString &text);
    // Keeps at most six characters of a secret, so descriptions and logs never carry one whole.
    static std::optional<QString> redact(const std::optional<QString> &text);
    static QString redact(const QString &text);
    static QString formUrlEncode(const QString &text);
};
