#pragma once

#include <QByteArray>
#include <QCborMap>
#include <QDateTime>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <optional>

namespace tavi {

// One object of a keyed archive: its class name and its values under their keys.
// Absent optionals are simply not written, so a reader sees the key as missing.
class KeyedArchiveWriter {
public:
    explicit KeyedArchiveWriter(const QString &className);

    void encodeString(const QString &key, const std::optional<QString> &value);
    void encodeURL(const QString &key, const std::optional<QUrl> &value);
    void encodeDate(const QString &key, const std::optional<QDateTime> &value);
    void encodeBool(const QString &key, bool value);
    // Dictionaries, arrays, strings, numbers, booleans and null, as JSON holds them.
    // An invalid variant writes nothing.
    void encodePlist(const QString &key, const QVariant &value);
    void encodeObject(const QString &key, const KeyedArchiveWriter &object);
    void encodeObject(const QString &key, const std::optional<KeyedArchiveWriter> &object);

    const QCborMap &map() const { return m_map; }

    // The whole archive with this object as its root.
    QByteArray archivedData() const;

private:
    QCborMap m_map;
};

} // namespace tavi
