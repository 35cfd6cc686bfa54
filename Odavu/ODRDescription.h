/*
 * Formats optional strings, URLs and times and plain variants as text, plus object addresses in
 * hexadecimal.
 */
#pragma once

#include <QDateTime>
#include <QJsonDocument>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <optional>

// How descriptions show values: an absent one reads "(null)", like every other
// description this library writes.
namespace ODRDescription {

inline QString text(const std::optional<QString> &value)
{
    return value ? *value : QStringLiteral("(null)");
}

inline QString text(const std::optional<QUrl> &value)
{
    // Fully encoded, so a space in the URL shows as %20.
    return value ? value->toString(QUrl::FullyEncoded) : QStringLiteral("(null)");
}

inline QString text(const std::optional<QDateTime> &value)
{
    // Converted to UTC first, so the same instant reads the same in any time zone.
    return value ? value->toUTC().toString(Qt::ISODate) : QStringLiteral("(null)");
}

inline QString text(const QVariant &value)
{
    if (!value.isValid())
        return QStringLiteral("(null)");
    return QString::fromUtf8(QJsonDocument::fromVariant(value).toJson(QJsonDocument::Compact));
}

inline QString address(const void *object)
{
    // Base 16 with no padding, e.g. an address of 255 reads "0xff".
    return QStringLiteral("0x%1").arg(reinterpret_cast<quintptr>(object), 0, 16);
}

} // namespace ODRDescription
