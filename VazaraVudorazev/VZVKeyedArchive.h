#pragma once

#include "VazaraVudorazev/VZVSecureCoding.h"

#include "platform/core/Error.h"

#include <QByteArray>

#include <optional>

namespace VZV {

// The archive of one object: a CBOR map with the class name next to the fields.
class VZVKeyedArchive {
public:
    static inline const QString kUnarchiveErrorDomain = QStringLiteral("NSCocoaErrorDomain");
    static constexpr qint64 kUnarchiveErrorCode = 4864;

    static QByteArray archivedData(const VZVSecureCoding &object);

    // The object, null when the record is not a valid object of that class (the
    // class's own rule), or an error when the bytes are no archive or name another class.
    static VZVObject unarchivedObject(const VZVObjectClass &objectClass, const QByteArray &data,
                                      std::optional<tavi::Error> *error);
};

} // namespace VZV
