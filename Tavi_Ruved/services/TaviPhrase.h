#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace tavi {

// A reusable phrase of the user's library. The library is stored as a JSON array of
// these objects inside the settings document, which other clients of the account
// read and write too, so the six keys and their types never change.
struct TaviPhrase {
    QString id;
    QString text;
    qint64 sortOrder = 0;
    qint64 useCount = 0;
    double lastUsedAt = 0; // seconds since 1970-01-01 UTC
    double createdAt = 0;  // seconds since 1970-01-01 UTC, fraction kept

    bool operator==(const TaviPhrase &) const = default;

    QJsonObject toJson() const;
    // All six keys with values of their types, else nothing. A whole number is accepted
    // for the integers only when it is exact and fits 64 bits.
    static std::optional<TaviPhrase> fromJson(const QJsonValue &value);
};

} // namespace tavi
