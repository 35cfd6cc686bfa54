/*
 * Converts a phrase to and from the JSON object kept in the settings document. toJson writes the
 * six keys. fromJson checks each key's type before it builds anything, and reads both counters
 * through exactInteger, so a fractional or out-of-range number rejects the whole object instead of
 * being truncated into a wrong count.
 */
#include "Tavi_Ruved/services/TaviPhrase.h"

#include <QMetaType>
#include <QVariant>

#include <cmath>

using namespace Qt::StringLiterals;

namespace tavi {

namespace {

// JSON text keeps integers that fit 64 bits exactly; anything else arrives as a double
// and is taken only when it is a whole number inside the range, never cast.
std::optional<qint64> exactInteger(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    const QVariant variant = value.toVariant();
    if (variant.metaType().id() == QMetaType::LongLong)
        return variant.toLongLong();
    const double number = value.toDouble();
    // 2^63 is exactly representable as a double while the largest qint64 is not, so the upper
    // bound is exclusive: -2^63 passes, 2^63 is rejected.
    constexpr double twoTo63 = 9223372036854775808.0;
    // For example, 3.5 fails the trunc test, and NaN and infinity fail isfinite.
    if (!std::isfinite(number) || number != std::trunc(number) || number < -twoTo63 || number >= twoTo63)
        return std::nullopt;
    return static_cast<qint64>(number);
}

} // namespace

QJsonObject TaviPhrase::toJson() const
{
    return QJsonObject{
        {u"createdAt"_s, createdAt}, {u"id"_s, id},     {u"lastUsedAt"_s, lastUsedAt},
        {u"sortOrder"_s, sortOrder}, {u"text"_s, text}, {u"useCount"_s, useCount},
    };
}

std::optional<TaviPhrase> TaviPhrase::fromJson(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    const QJsonValue id = object.value("id"_L1);
    const QJsonValue text = object.value("text"_L1);
    const QJsonValue lastUsedAt = object.value("lastUsedAt"_L1);
    const QJsonValue createdAt = object.value("createdAt"_L1);
    const std::optional<qint64> sortOrder = exactInteger(object.value("sortOrder"_L1));
    const std::optional<qint64> useCount = exactInteger(object.value("useCount"_L1));
    // A missing key reads as undefined and fails its type check, so an object lacking any of the
    // six yields nothing.
    if (!id.isString() || !text.isString() || !lastUsedAt.isDouble() || !createdAt.isDouble() || !sortOrder ||
        !useCount)
        return std::nullopt;
    return TaviPhrase{id.toString(), text.toString(),       *sortOrder,
                      *useCount,     lastUsedAt.toDouble(), createdAt.toDouble()};
}

} // namespace tavi
