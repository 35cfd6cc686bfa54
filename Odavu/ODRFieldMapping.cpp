/*
 * Moves OAuth response values between a flat parameter map, an instance map keyed by field name,
 * and a keyed archive. Each Map entry pairs a parameter name with a field name, an expected Type
 * and an optional Conversion. remainingParametersWithMap converts and type-checks each mapped
 * parameter before storing it, and returns what did not fit. Encoding and decoding use the
 * parameter name as the archive key and the field name in the instance. The typed readers return a
 * value only when its stored type already matches.
 */
#include "Odavu/ODRFieldMapping.h"

#include "Odavu/KeyedArchiveReader.h"
#include "Odavu/KeyedArchiveWriter.h"
#include "Odavu/ODRClock.h"

#include <cmath>

ODRFieldMapping::ODRFieldMapping(QString n, Type type, Conversion c)
    : name(std::move(n)),
      expectedType(type),
      conversion(std::move(c))
{
}

bool ODRFieldMapping::isNumber(const QVariant &value)
{
    switch (value.metaType().id()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float: return true;
    default: return false;
    }
}

bool ODRFieldMapping::isOfType(const QVariant &value, Type type)
{
    const int id = value.metaType().id();
    switch (type) {
    case Type::String: return id == QMetaType::QString;
    // URL and Date also need validity, so an invalid QUrl or QDateTime fails despite its type.
    case Type::URL: return id == QMetaType::QUrl && value.toUrl().isValid();
    case Type::Date: return id == QMetaType::QDateTime && value.toDateTime().isValid();
    case Type::Array: return id == QMetaType::QVariantList || id == QMetaType::QStringList;
    }
    return false;
}

QVariantMap ODRFieldMapping::remainingParametersWithMap(const Map &map, const QVariantMap &parameters,
                                                        QVariantMap &instance)
{
    QVariantMap remaining;
    for (auto it = parameters.begin(); it != parameters.end(); ++it) {
        const QVariant value = it.value();
        const auto entry = map.constFind(it.key());
        if (entry == map.constEnd()) {
            remaining.insert(it.key(), value);
            continue;
        }
        const QVariant converted = entry->conversion ? entry->conversion(value) : value;
        // With dateSinceNowConversion, 3600 becomes a valid QDateTime one hour ahead and is stored
        // under the field name. With URLConversion, text that fails strict parsing becomes an
        // invalid QVariant, so the original text goes to remaining under its parameter name.
        if (isOfType(converted, entry->expectedType))
            instance.insert(entry->name, converted);
        else
            remaining.insert(it.key(), converted.isValid() ? converted : value);
    }
    return remaining;
}

void ODRFieldMapping::encodeWithCoder(tavi::KeyedArchiveWriter &coder, const Map &map, const QVariantMap &instance)
{
    for (auto it = map.begin(); it != map.end(); ++it) {
        // Read by field name, written under the parameter name; absent fields are skipped.
        const QVariant value = instance.value(it->name);
        if (!value.isValid())
            continue;
        switch (it->expectedType) {
        case Type::String: coder.encodeString(it.key(), value.toString()); break;
        case Type::URL: coder.encodeURL(it.key(), value.toUrl()); break;
        case Type::Date: coder.encodeDate(it.key(), value.toDateTime()); break;
        case Type::Array: coder.encodePlist(it.key(), value); break;
        }
    }
}

void ODRFieldMapping::decodeWithCoder(const tavi::KeyedArchiveReader &coder, const Map &map, QVariantMap &instance)
{
    using P = tavi::KeyedArchiveReader::PlistType;
    for (auto it = map.begin(); it != map.end(); ++it) {
        QVariant value;
        switch (it->expectedType) {
        case Type::String:
            if (auto s = coder.decodeString(it.key()))
                value = *s;
            break;
        case Type::URL:
            if (auto u = coder.decodeURL(it.key()))
                value = *u;
            break;
        case Type::Date:
            if (auto d = coder.decodeDate(it.key()))
                value = *d;
            break;
        case Type::Array:
            // The reader may return a string here, but only a list passes isOfType below, so a
            // stored string is dropped.
            if (auto a = coder.decodePlist(it.key(), tavi::KeyedArchiveReader::PlistTypes(P::Array) | P::String))
                value = *a;
            break;
        }
        if (value.isValid() && isOfType(value, it->expectedType))
            instance.insert(it->name, value);
    }
}

std::optional<QUrl> ODRFieldMapping::parseURL(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

ODRFieldMapping::Conversion ODRFieldMapping::URLConversion()
{
    return [](const QVariant &value) -> QVariant {
        // Non-strings pass through unchanged: an existing QUrl survives, and anything else fails
        // the URL check later.
        if (value.metaType().id() != QMetaType::QString)
            return value;
        if (auto url = parseURL(value.toString()))
            return *url;
        return QVariant();
    };
}

static qint64 wholeSeconds(const QVariant &number)
{
    // NaN or infinity give 0; other values are truncated toward zero, so 3600.9 gives 3600 and
    // -1.5 gives -1.
    const double d = number.toDouble();
    if (!std::isfinite(d))
        return 0;
    return static_cast<qint64>(std::trunc(d));
}

ODRFieldMapping::Conversion ODRFieldMapping::dateSinceNowConversion()
{
    return [](const QVariant &value) -> QVariant {
        if (!isNumber(value))
            return value;
        // Relative to ODRClock::now() at parsing time, so 3600 means one hour after the response
        // was read.
        return ODRClock::now().addSecs(wholeSeconds(value));
    };
}

ODRFieldMapping::Conversion ODRFieldMapping::dateEpochConversion()
{
    return [](const QVariant &value) -> QVariant {
        if (!isNumber(value))
            return value;
        // Counted from the Unix epoch in UTC; 0 gives the epoch itself.
        return QDateTime::fromSecsSinceEpoch(wholeSeconds(value), Qt::UTC);
    };
}

std::optional<QString> ODRFieldMapping::string(const QVariantMap &instance, const QString &name)
{
    const QVariant v = instance.value(name);
    // No conversion is attempted: an absent name or another type gives none.
    if (v.metaType().id() != QMetaType::QString)
        return std::nullopt;
    return v.toString();
}

std::optional<QUrl> ODRFieldMapping::url(const QVariantMap &instance, const QString &name)
{
    const QVariant v = instance.value(name);
    if (v.metaType().id() != QMetaType::QUrl)
        return std::nullopt;
    return v.toUrl();
}

std::optional<QDateTime> ODRFieldMapping::date(const QVariantMap &instance, const QString &name)
{
    const QVariant v = instance.value(name);
    if (v.metaType().id() != QMetaType::QDateTime)
        return std::nullopt;
    return v.toDateTime();
}
