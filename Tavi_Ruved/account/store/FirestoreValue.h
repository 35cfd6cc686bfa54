#pragma once

#include <QJsonObject>
#include <QMap>
#include <QString>

#include <variant>

namespace tavi {

// A typed field value as the document database's JSON encoding writes it. Answers are
// not turned into these; they are read with the field readers of FirestoreFields.h.
class FirestoreValue {
public:
    using Map = QMap<QString, FirestoreValue>;

    static FirestoreValue stringValue(QString value) { return FirestoreValue(Kind::string, std::move(value)); }
    static FirestoreValue integerValue(qint64 value) { return FirestoreValue(Kind::integer, value); }
    static FirestoreValue booleanValue(bool value) { return FirestoreValue(Kind::boolean, value); }
    // `formatted` is already in the form firestoreDateFormatter::string() writes.
    static FirestoreValue timestampValue(QString formatted)
    {
        return FirestoreValue(Kind::timestamp, std::move(formatted));
    }
    static FirestoreValue mapValue(Map fields) { return FirestoreValue(Kind::map, std::move(fields)); }

    // {"stringValue": ...}, {"integerValue": "-42"}, {"mapValue": {"fields": {...}}} ...
    // Integers are always decimal strings, and a map always has its "fields".
    QJsonObject jsonObject() const;

    bool operator==(const FirestoreValue &) const = default;

private:
    enum class Kind { string, integer, boolean, timestamp, map };
    using Payload = std::variant<QString, qint64, bool, Map>;

    FirestoreValue(Kind kind, Payload payload) : m_kind(kind), m_payload(std::move(payload)) {}

    Kind m_kind;
    Payload m_payload;
};

// {"fields": {name: value's JSON, ...}}: the body of a document write.
QJsonObject firestoreDocumentBody(const FirestoreValue::Map &fields);

} // namespace tavi
