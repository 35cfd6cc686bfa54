#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringView>

#include <optional>

namespace tavi {

// Readers of a document's "fields" object (or a map value's). Each looks up `name`
// and reads the typed value inside it; a missing member, a member that is not an
// object or a value of another type gives nothing.
std::optional<QString> firestoreString(QStringView name, const QJsonObject &fields);
// "integerValue" as a decimal string (optional sign, digits only, within 64 bits); only
// when that member is missing or not a string, a finite "doubleValue" inside the 64-bit
// range, truncated toward zero.
std::optional<qint64> firestoreInteger(QStringView name, const QJsonObject &fields);
std::optional<bool> firestoreBoolean(QStringView name, const QJsonObject &fields);
std::optional<QDateTime> firestoreTimestamp(QStringView name, const QJsonObject &fields);
// The map's own "fields" object (empty when it has none).
std::optional<QJsonObject> firestoreMap(QStringView name, const QJsonObject &fields);

// "error"."message" of a JSON error body; empty when there is none.
QString firestoreErrorMessage(const QByteArray &body);

// The document id of a resource name: its last non-empty "/"-separated piece; empty
// when there is none.
QString firestoreDocumentId(QStringView resourceName);

// Whether `id` may stand as one segment of a document path: not empty, no "/", not
// "." or "..", not a reserved "__...__" name, at most 1500 bytes of UTF-8. Ids are
// checked before they enter a path, so no outside text can reach another document.
bool isValidFirestoreDocumentId(QStringView id);

namespace firestoreDateFormatter {

// RFC 3339 in UTC with three fractional digits: "2025-03-14T09:26:53.589Z".
QString string(const QDateTime &instant);

// Also reads what other writers send: no fraction or 1 to 9 fractional digits (cut to
// milliseconds, never rounded up into the next second), "Z" or a numeric offset.
// Anything else, or a date or time that does not exist, gives nothing.
std::optional<QDateTime> date(QStringView text);

} // namespace firestoreDateFormatter

} // namespace tavi
