/*
 * Stores keyed archives as CBOR. A writer gathers one object's values in a map tagged with its
 * class name and nests other writers' maps under keys; archivedData wraps that map as the root of
 * a top-level map marked with an archiver name and version. The reader parses those bytes, checks
 * the marker and the root's shape, and hands out readers over the root and nested maps, each
 * checked against a list of allowed class names. Plain values cross in both directions through two
 * recursive converters between QVariant trees and CBOR, each of which rejects the whole value when
 * any part has an unsupported type.
 */
#include "Odavu/KeyedArchiveReader.h"
#include "Odavu/KeyedArchiveWriter.h"

#include <QCborArray>
#include <QCborStreamReader>
#include <QCborValue>

namespace tavi {

namespace {
// Every writer stores its class name under this key; readers compare it with their allowed lists,
// and asPlist strips it.
const QString kClassKey = QStringLiteral("$class");
const QString kArchiverKey = QStringLiteral("$archiver");
// Written into every archive and required on read; bytes with another archiver name, or none, are
// reported as corrupt.
const QString kArchiverName = QStringLiteral("TaviKeyedArchive");
const QString kVersionKey = QStringLiteral("$version");
const QString kTopKey = QStringLiteral("$top");
const QString kRootKey = QStringLiteral("root");

// One unsupported leaf anywhere in the tree makes the whole result absent, so encodePlist writes
// nothing rather than a partial value.
std::optional<QCborValue> plistToCbor(const QVariant &value)
{
    switch (value.metaType().id()) {
    case QMetaType::QVariantMap: {
        QCborMap map;
        const QVariantMap source = value.toMap();
        for (auto it = source.begin(); it != source.end(); ++it) {
            auto item = plistToCbor(it.value());
            if (!item)
                return std::nullopt;
            map.insert(it.key(), *item);
        }
        return QCborValue(map);
    }
    case QMetaType::QVariantList:
    // A string list goes through toList, so it is stored, and read back, as an array of strings.
    case QMetaType::QStringList: {
        QCborArray array;
        for (const QVariant &v : value.toList()) {
            auto item = plistToCbor(v);
            if (!item)
                return std::nullopt;
            array.append(*item);
        }
        return QCborValue(array);
    }
    case QMetaType::QString: return QCborValue(value.toString());
    case QMetaType::Bool: return QCborValue(value.toBool());
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    // Every integer type is stored as a signed 64-bit CBOR integer.
    case QMetaType::ULongLong: return QCborValue(value.toLongLong());
    case QMetaType::Double:
    case QMetaType::Float: return QCborValue(value.toDouble());
    case QMetaType::Nullptr: return QCborValue(QCborValue::Null);
    // Any other type reads as absent unless the variant counts as null, which is stored as CBOR
    // null.
    default:
        if (value.isNull())
            return QCborValue(QCborValue::Null);
        return std::nullopt;
    }
}

// Admits only the kinds set in allowed. A disallowed kind anywhere, a non-string map key, or a
// tagged value such as the URLs and dates the writer stores makes the whole result absent.
std::optional<QVariant> cborToPlist(const QCborValue &value, KeyedArchiveReader::PlistTypes allowed)
{
    using T = KeyedArchiveReader::PlistType;
    if (value.isMap()) {
        if (!allowed.testFlag(T::Dictionary))
            return std::nullopt;
        QVariantMap map;
        const QCborMap source = value.toMap();
        for (auto it = source.begin(); it != source.end(); ++it) {
            if (!it.key().isString())
                return std::nullopt;
            auto item = cborToPlist(it.value(), allowed);
            if (!item)
                return std::nullopt;
            map.insert(it.key().toString(), *item);
        }
        return QVariant(map);
    }
    if (value.isArray()) {
        if (!allowed.testFlag(T::Array))
            return std::nullopt;
        QVariantList list;
        for (const QCborValue &v : value.toArray()) {
            auto item = cborToPlist(v, allowed);
            if (!item)
                return std::nullopt;
            list.append(*item);
        }
        return QVariant(list);
    }
    if (value.isString() && allowed.testFlag(T::String))
        return QVariant(value.toString());
    // Integers and doubles both need Number; an integer always comes back as a 64-bit value,
    // whatever integer type was written.
    if (value.isInteger() && allowed.testFlag(T::Number))
        return QVariant(value.toInteger());
    if (value.isDouble() && allowed.testFlag(T::Number))
        return QVariant(value.toDouble());
    if (value.isBool() && allowed.testFlag(T::Boolean))
        return QVariant(value.toBool());
    // Null comes back as a variant holding nullptr, which plistToCbor turns back into CBOR null.
    if (value.isNull() && allowed.testFlag(T::Null))
        return QVariant::fromValue(nullptr);
    return std::nullopt;
}

Error corruptDataError()
{
    return Error(KeyedArchiveReader::errorDomain, KeyedArchiveReader::errorCodeCorruptData,
                 {{Error::localizedDescriptionKey,
                   QStringLiteral("The data couldn't be read because it isn't in the correct format.")}});
}
} // namespace

// The class name goes in first; an encode under the same key would replace it, since insert
// overwrites.
KeyedArchiveWriter::KeyedArchiveWriter(const QString &className)
{
    m_map.insert(kClassKey, className);
}

void KeyedArchiveWriter::encodeString(const QString &key, const std::optional<QString> &value)
{
    if (value)
        m_map.insert(key, *value);
}

// Stored as a CBOR URL tag rather than a plain string, so decodeURL accepts it and decodeString
// does not.
void KeyedArchiveWriter::encodeURL(const QString &key, const std::optional<QUrl> &value)
{
    if (value)
        m_map.insert(key, QCborValue(*value));
}

void KeyedArchiveWriter::encodeDate(const QString &key, const std::optional<QDateTime> &value)
{
    // Converted to UTC first, so the reader gets the same instant in UTC rather than in the
    // caller's time zone.
    if (value)
        m_map.insert(key, QCborValue(value->toUTC()));
}

void KeyedArchiveWriter::encodeBool(const QString &key, bool value)
{
    // Unlike the other encoders, this one always writes, since a bool here has no absent state.
    m_map.insert(key, value);
}

void KeyedArchiveWriter::encodePlist(const QString &key, const QVariant &value)
{
    if (!value.isValid())
        return;
    // A value that cannot be converted writes nothing, the same as an absent one.
    if (auto cbor = plistToCbor(value))
        m_map.insert(key, *cbor);
}

void KeyedArchiveWriter::encodeObject(const QString &key, const KeyedArchiveWriter &object)
{
    // Copies the nested object's map as it stands now; later encodes on that writer do not reach
    // this archive.
    m_map.insert(key, object.m_map);
}

void KeyedArchiveWriter::encodeObject(const QString &key, const std::optional<KeyedArchiveWriter> &object)
{
    if (object)
        encodeObject(key, *object);
}

// For class "A" with key "k", the result is the CBOR encoding of {"$archiver": "TaviKeyedArchive",
// "$version": 1, "$top": {"root": {"$class": "A", "k": …}}}.
QByteArray KeyedArchiveWriter::archivedData() const
{
    QCborMap top;
    top.insert(kRootKey, m_map);
    QCborMap archive;
    archive.insert(kArchiverKey, kArchiverName);
    archive.insert(kVersionKey, 1);
    archive.insert(kTopKey, top);
    return QCborValue(archive).toCbor();
}

std::optional<KeyedArchiveReader> KeyedArchiveReader::fromArchivedData(const QByteArray &data,
                                                                       const QStringList &allowedClasses, Error *error)
{
    QCborParserError parseError;
    const QCborValue value = QCborValue::fromCbor(data, &parseError);
    const QCborMap archive = value.toMap();
    // Unreadable bytes, a non-map, a wrong archiver name and a root that is not a map all end in
    // the same corrupt-data error; the version is not checked.
    if (parseError.error != QCborError::NoError || !value.isMap() ||
        archive.value(kArchiverKey).toString() != kArchiverName ||
        !archive.value(kTopKey).toMap().value(kRootKey).isMap()) {
        if (error)
            *error = corruptDataError();
        return std::nullopt;
    }
    KeyedArchiveReader root(archive.value(kTopKey).toMap().value(kRootKey).toMap());
    // A root whose class is outside the list is absent too, but error is left unset, unlike with
    // malformed data.
    if (!allowedClasses.contains(root.className()))
        return std::nullopt;
    return root;
}

KeyedArchiveReader::KeyedArchiveReader(QCborMap map) : m_map(std::move(map))
{
}

QString KeyedArchiveReader::className() const
{
    return m_map.value(kClassKey).toString();
}

bool KeyedArchiveReader::containsValueForKey(const QString &key) const
{
    return m_map.contains(key);
}

std::optional<QString> KeyedArchiveReader::decodeString(const QString &key) const
{
    // A missing key gives an undefined value, which fails the type check just like a wrong type.
    const QCborValue v = m_map.value(key);
    if (!v.isString())
        return std::nullopt;
    return v.toString();
}

std::optional<QUrl> KeyedArchiveReader::decodeURL(const QString &key) const
{
    const QCborValue v = m_map.value(key);
    if (!v.isUrl())
        return std::nullopt;
    return v.toUrl();
}

std::optional<QDateTime> KeyedArchiveReader::decodeDate(const QString &key) const
{
    const QCborValue v = m_map.value(key);
    // A date tag whose text does not parse into a valid date-time also reads as absent.
    if (!v.isDateTime() || !v.toDateTime().isValid())
        return std::nullopt;
    return v.toDateTime();
}

std::optional<bool> KeyedArchiveReader::decodeBool(const QString &key) const
{
    const QCborValue v = m_map.value(key);
    if (!v.isBool())
        return std::nullopt;
    return v.toBool();
}

std::optional<QVariant> KeyedArchiveReader::decodePlist(const QString &key, PlistTypes allowed) const
{
    if (!m_map.contains(key))
        return std::nullopt;
    return cborToPlist(m_map.value(key), allowed);
}

std::optional<KeyedArchiveReader> KeyedArchiveReader::decodeObject(const QString &key,
                                                                   const QStringList &allowedClasses) const
{
    const QCborValue v = m_map.value(key);
    // Only a map can be an object, and it must also carry a class in allowedClasses.
    if (!v.isMap())
        return std::nullopt;
    KeyedArchiveReader object(v.toMap());
    if (!allowedClasses.contains(object.className()))
        return std::nullopt;
    return object;
}

std::optional<QVariant> KeyedArchiveReader::asPlist(PlistTypes allowed) const
{
    // Works on a copy, so the reader keeps its class key; nested objects come back as dictionaries
    // that still hold their own "$class" entries, and Dictionary must be allowed for any result.
    QCborMap plain = m_map;
    plain.remove(kClassKey);
    return cborToPlist(plain, allowed);
}

} // namespace tavi
