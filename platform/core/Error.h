#pragma once

#include <QString>
#include <QVariantMap>

namespace tavi {

// The error value of the sign-in libraries: a domain, a numeric code and a map of
// extra details. The user-facing text lives in userInfo under
// `localizedDescriptionKey`; `underlyingErrorKey` may hold a nested error.
struct Error {
    QString domain;
    qint64 code = 0;
    QVariantMap userInfo;

    static inline const QString localizedDescriptionKey = QStringLiteral("NSLocalizedDescription");
    static inline const QString underlyingErrorKey = QStringLiteral("NSUnderlyingError");

    Error() = default;
    Error(QString domain, qint64 code, QVariantMap userInfo = {});

    QString localizedDescription() const;
    bool isNull() const { return domain.isEmpty(); }
    bool is(const QString &d, qint64 c) const { return domain == d && code == c; }

    bool operator==(const Error &other) const = default;
};

} // namespace tavi

Q_DECLARE_METATYPE(tavi::Error)
