/*
 * Encodes FirestoreValue trees into the database's typed JSON, each value an object whose one
 * member names its kind; maps recurse through encodeFields, and firestoreDocumentBody wraps a
 * field map as a document body.
 */
#include "Tavi_Ruved/account/store/FirestoreValue.h"

using namespace Qt::StringLiterals;

namespace tavi {

namespace {

QJsonObject encodeFields(const FirestoreValue::Map &fields)
{
    QJsonObject encoded;
    for (auto it = fields.cbegin(); it != fields.cend(); ++it)
        encoded.insert(it.key(), it.value().jsonObject());
    return encoded;
}

} // namespace

QJsonObject FirestoreValue::jsonObject() const
{
    switch (m_kind) {
    case Kind::string: return {{u"stringValue"_s, std::get<QString>(m_payload)}};
    // Integers go out as decimal strings, as firestoreInteger reads them, keeping 64-bit digits a
    // JSON double would lose.
    case Kind::integer: return {{u"integerValue"_s, QString::number(std::get<qint64>(m_payload))}};
    case Kind::boolean: return {{u"booleanValue"_s, std::get<bool>(m_payload)}};
    case Kind::timestamp: return {{u"timestampValue"_s, std::get<QString>(m_payload)}};
    case Kind::map: return {{u"mapValue"_s, QJsonObject{{u"fields"_s, encodeFields(std::get<Map>(m_payload))}}}};
    }
    Q_UNREACHABLE();
    return {};
}

QJsonObject firestoreDocumentBody(const FirestoreValue::Map &fields)
{
    return {{u"fields"_s, encodeFields(fields)}};
}

} // namespace tavi
