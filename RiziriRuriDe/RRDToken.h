#pragma once

#include "Odavu/KeyedArchiveReader.h"
#include "Odavu/KeyedArchiveWriter.h"

#include <QDateTime>
#include <QString>

#include <memory>
#include <optional>

// One token and when it expires.
class RRDToken {
public:
    static inline const QString className = QStringLiteral("RRDToken");

    RRDToken(std::optional<QString> tokenString, std::optional<QDateTime> expirationDate)
        : m_tokenString(std::move(tokenString)),
          m_expirationDate(std::move(expirationDate))
    {
    }

    QString tokenString() const { return m_tokenString.value_or(QString()); }
    const std::optional<QDateTime> &expirationDate() const { return m_expirationDate; }

    // Same text and the same expiry (both none counts); a token without text equals
    // only itself.
    bool isEqualToToken(const RRDToken &other) const;
    size_t hash() const;

    tavi::KeyedArchiveWriter archive() const;
    static std::shared_ptr<const RRDToken> decodeWithCoder(const tavi::KeyedArchiveReader &coder);

private:
    std::optional<QString> m_tokenString;
    std::optional<QDateTime> m_expirationDate;
};

using RRDTokenPtr = std::shared_ptr<const RRDToken>;
