#pragma once

#include "platform/core/Error.h"

#include <QByteArray>
#include <QCborMap>
#include <QDateTime>
#include <QFlags>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>

#include <optional>

namespace tavi {

// Reads one object of a keyed archive. Every decode names what it accepts: a value
// of another type, or an object of a class outside the allowed list, reads as absent,
// never as something the caller did not ask for.
class KeyedArchiveReader {
public:
    enum class PlistType {
        Dictionary = 0x1,
        Array = 0x2,
        String = 0x4,
        Number = 0x8,
        Null = 0x10,
        Boolean = 0x20,
    };
    Q_DECLARE_FLAGS(PlistTypes, PlistType)
    static constexpr PlistTypes jsonTypes()
    {
        return PlistTypes(PlistType::Dictionary) | PlistType::Array | PlistType::String | PlistType::Number;
    }

    static inline const QString errorDomain = QStringLiteral("NSCocoaErrorDomain");
    static constexpr qint64 errorCodeCorruptData = 4864;

    // The root object, when the bytes are an archive and its root's class is allowed.
    static std::optional<KeyedArchiveReader> fromArchivedData(const QByteArray &data, const QStringList &allowedClasses,
                                                              Error *error = nullptr);

    explicit KeyedArchiveReader(QCborMap map);

    QString className() const;
    bool containsValueForKey(const QString &key) const;

    std::optional<QString> decodeString(const QString &key) const;
    std::optional<QUrl> decodeURL(const QString &key) const;
    std::optional<QDateTime> decodeDate(const QString &key) const;
    std::optional<bool> decodeBool(const QString &key) const;
    // Absent when the value (or anything nested in it) is of a type outside `allowed`.
    std::optional<QVariant> decodePlist(const QString &key, PlistTypes allowed) const;
    std::optional<KeyedArchiveReader> decodeObject(const QString &key, const QStringList &allowedClasses) const;

    // The object's own keys as a dictionary of plain values (class marker left out),
    // for layouts that stored a dictionary directly.
    std::optional<QVariant> asPlist(PlistTypes allowed) const;

    const QCborMap &map() const { return m_map; }

private:
    QCborMap m_map;
};

} // namespace tavi

Q_DECLARE_OPERATORS_FOR_FLAGS(tavi::KeyedArchiveReader::PlistTypes)
