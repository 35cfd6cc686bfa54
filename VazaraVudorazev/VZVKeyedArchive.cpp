/*
 * Writes an object as a CBOR map, with its class name under "$class" and its encoded fields under
 * "root", and reads it back. Reading checks that the bytes parse to a map and that the stored
 * class name equals the requested class's name. Only then is the root handed to that class's
 * decode function.
 */
#include "VazaraVudorazev/VZVKeyedArchive.h"

#include <QCborValue>

namespace VZV {

namespace {
const QString kClassKey = QStringLiteral("$class");
const QString kRootKey = QStringLiteral("root");

tavi::Error unarchiveError(const QString &reason)
{
    return tavi::Error(VZVKeyedArchive::kUnarchiveErrorDomain, VZVKeyedArchive::kUnarchiveErrorCode,
                       {{tavi::Error::localizedDescriptionKey,
                         QStringLiteral("The data couldn\u2019t be read because it isn\u2019t in the correct format.")},
                        {QStringLiteral("NSLocalizedFailureReason"), reason}});
}
} // namespace

QByteArray VZVKeyedArchive::archivedData(const VZVSecureCoding &object)
{
    QCborMap archive;
    archive.insert(kClassKey, object.className());
    archive.insert(kRootKey, object.encodeWithCoder());
    return archive.toCborValue().toCbor();
}

VZVObject VZVKeyedArchive::unarchivedObject(const VZVObjectClass &objectClass, const QByteArray &data,
                                            std::optional<tavi::Error> *error)
{
    QCborParserError parseError;
    const QCborValue value = QCborValue::fromCbor(data, &parseError);
    if (parseError.error != QCborError::NoError || !value.isMap()) {
        if (error)
            *error = unarchiveError(QStringLiteral("not an archive"));
        return nullptr;
    }
    const QCborMap archive = value.toMap();
    // An archive whose "$class" names another class, or lacks one, is rejected before any
    // decoding.
    if (archive.value(kClassKey).toString() != objectClass.name) {
        if (error)
            *error = unarchiveError(QStringLiteral("value of unexpected class"));
        return nullptr;
    }
    // From here on there is no error: a missing or non-map root, or a class without a decoder,
    // gives a null object that looks like "nothing stored".
    if (error)
        error->reset();
    const QCborValue root = archive.value(kRootKey);
    if (!root.isMap() || !objectClass.decode)
        return nullptr;
    return objectClass.decode(root.toMap());
}

} // namespace VZV
