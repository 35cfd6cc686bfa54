/*
 * Serves an in-memory imitation of the document database's REST paths through a loopback HTTP
 * server whose fallback handler is answer(). answer() strips the fixed documents root and serves
 * any reply queued for "METHOD path" first. Otherwise it requires a bearer token and routes by
 * method and by segment count: an odd count is a collection, an even count is a document.
 * Documents sit in a sorted map from path to fields object that tests can also read and write
 * directly. Listing walks that map in key order, and values sent by POST or PATCH are checked kind
 * by kind before they are stored.
 */
#include "testing/firestore/LoopbackFirestore.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

using namespace Qt::StringLiterals;

namespace tavi::testing {

namespace {

// Prefix every handled request path starts with. The document path follows after one more slash,
// and requestPath() builds paths the same way, so recorded requests can be matched against it.
const QString kRoot = u"/v1/projects/"_s + LoopbackFirestore::kProject + u"/databases/(default)/documents"_s;

// Builds the service-style body {"error": {"code", "message", "status"}}, with the HTTP status
// repeated as the numeric code.
HttpReply errorReply(int status, const QString &message, const QString &code)
{
    return HttpReply::json(
        status,
        QJsonObject{{u"error"_s, QJsonObject{{u"code"_s, status}, {u"message"_s, message}, {u"status"_s, code}}}});
}

// The message names the full resource path, e.g. "users/a" appears as the root plus "/users/a".
HttpReply notFound(const QString &path)
{
    return errorReply(404, u"Document \""_s + kRoot + u'/' + path + u"\" not found."_s, u"NOT_FOUND"_s);
}

HttpReply invalid(const QString &message)
{
    return errorReply(400, message, u"INVALID_ARGUMENT"_s);
}

// The pattern allows only an optional sign and digits, so blanks, decimals and exponents fail.
// toLongLong then fails beyond 64 bits: "9223372036854775807" passes but "9223372036854775808"
// does not.
bool isInt64(const QString &text)
{
    static const QRegularExpression digits(uR"(^[+-]?\d+$)"_s);
    if (!digits.match(text).hasMatch())
        return false;
    bool ok = false;
    text.toLongLong(&ok);
    return ok;
}

// The pattern fixes the shape: date, "T", time, up to nine fraction digits, then "Z" or an offset.
// Only the first 19 characters are then parsed, so an out-of-range month or hour that fits the
// pattern is still refused.
bool isTimestamp(const QString &text)
{
    static const QRegularExpression form(uR"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?(Z|[+-]\d{2}:\d{2})$)"_s);
    return form.match(text).hasMatch() && QDateTime::fromString(text.left(19), Qt::ISODate).isValid();
}

// Whether a value is one the service takes: one known kind with a payload of its type.
bool isValidValue(const QJsonValue &value)
{
    // Exactly one key, so {"stringValue": "a", "booleanValue": true} is refused even though each
    // part alone is valid.
    if (!value.isObject() || value.toObject().size() != 1)
        return false;
    const QJsonObject object = value.toObject();
    const QString kind = object.begin().key();
    const QJsonValue payload = object.begin().value();
    if (kind == "stringValue"_L1)
        return payload.isString();
    if (kind == "booleanValue"_L1)
        return payload.isBool();
    if (kind == "integerValue"_L1)
        return payload.isString() && isInt64(payload.toString());
    if (kind == "doubleValue"_L1)
        return payload.isDouble();
    if (kind == "timestampValue"_L1)
        return payload.isString() && isTimestamp(payload.toString());
    if (kind == "nullValue"_L1)
        return payload.isNull();
    if (kind == "mapValue"_L1) {
        if (!payload.isObject())
            return false;
        // A mapValue with no "fields" is an empty map and accepted; otherwise every nested value
        // is checked recursively with the same rules.
        const QJsonValue fields = payload.toObject().value("fields"_L1);
        if (fields.isUndefined())
            return true;
        if (!fields.isObject())
            return false;
        const QJsonObject inner = fields.toObject();
        return std::all_of(inner.begin(), inner.end(), [](const QJsonValue &v) { return isValidValue(v); });
    }
    // Kinds not listed above are refused.
    return false;
}

// Reads the value at a dotted field path ("mac.globalShortcut") of a fields object.
std::optional<QJsonValue> valueAt(const QJsonObject &fields, const QStringList &path)
{
    // Each step looks one segment deeper. A missing segment gives nullopt, and a segment whose
    // value isn't a map gives an empty inner object, so the next lookup misses.
    const QJsonValue value = fields.value(path.first());
    if (value.isUndefined())
        return std::nullopt;
    if (path.size() == 1)
        return value;
    const QJsonObject inner = value.toObject().value("mapValue"_L1).toObject().value("fields"_L1).toObject();
    return valueAt(inner, path.mid(1));
}

// Sets (or, without a value, removes) the value at a dotted field path, making maps on the way.
void setValueAt(QJsonObject &fields, const QStringList &path, const std::optional<QJsonValue> &value)
{
    if (path.size() == 1) {
        if (value)
            fields.insert(path.first(), *value);
        else
            fields.remove(path.first());
        return;
    }
    // Copies the map stored at this segment (empty if absent or not a map), changes it recursively
    // and writes it back. Setting ["mac", "globalShortcut"] on {} yields {"mac": {"mapValue":
    // {"fields": {"globalShortcut": value}}}}.
    QJsonObject inner =
        fields.value(path.first()).toObject().value("mapValue"_L1).toObject().value("fields"_L1).toObject();
    setValueAt(inner, path.mid(1), value);
    // Written back even when removing, so removing "a.b" where "a" is absent leaves an empty map
    // at "a"; a non-map value at "a" is replaced by a map.
    fields.insert(path.first(), QJsonObject{{u"mapValue"_s, QJsonObject{{u"fields"_s, inner}}}});
}

// Drops the last segment: "users/a" gives "users", which listCollection compares with the listed
// collection.
QString parentOf(const QString &path)
{
    return path.section(u'/', 0, -2);
}

} // namespace

LoopbackFirestore::LoopbackFirestore(QObject *parent) : QObject(parent)
{
    m_server.setFallback([this](const HttpRequest &request) { return answer(request); });
}

QUrl LoopbackFirestore::url() const
{
    return m_server.url();
}

QString LoopbackFirestore::requestPath(const QString &documentPath)
{
    return kRoot + u'/' + documentPath;
}

// The key joins the method and the path with one blank, the same form answer() builds after
// percent-decoding. Repeated calls queue in order, and each entry is used up by its `times`
// requests before the next one applies.
void LoopbackFirestore::failNext(const QByteArray &method, const QString &documentPath, HttpReply reply, int times)
{
    m_scripted[QString::fromLatin1(method) + u' ' + documentPath].append(Scripted{std::move(reply), times});
}

void LoopbackFirestore::putDocument(const QString &documentPath, const QJsonObject &fields)
{
    // Replaces any fields already stored at that path.
    m_documents.insert(documentPath, fields);
}

std::optional<QJsonObject> LoopbackFirestore::fields(const QString &documentPath) const
{
    const auto it = m_documents.constFind(documentPath);
    if (it == m_documents.constEnd())
        return std::nullopt;
    return *it;
}

void LoopbackFirestore::removeDocument(const QString &documentPath)
{
    m_documents.remove(documentPath);
}

QStringList LoopbackFirestore::documentPaths() const
{
    return m_documents.keys();
}

QList<HttpRequest> LoopbackFirestore::requestsTo(const QString &documentPath) const
{
    return m_server.requestsTo(requestPath(documentPath));
}

// A path with no stored document comes out with empty fields. The times are constants, so answers
// don't depend on the clock.
QJsonObject LoopbackFirestore::documentJson(const QString &path) const
{
    return QJsonObject{{u"name"_s, QString(u"projects/"_s + kProject + u"/databases/(default)/documents/"_s + path)},
                       {u"fields"_s, m_documents.value(path)},
                       {u"createTime"_s, u"2026-01-01T00:00:00.000000Z"_s},
                       {u"updateTime"_s, u"2026-01-01T00:00:00.000000Z"_s}};
}

HttpReply LoopbackFirestore::answer(const HttpRequest &request)
{
    if (!request.path.startsWith(kRoot + u'/'))
        return errorReply(404, u"Unknown path."_s, u"NOT_FOUND"_s);
    // Percent-decoded, so scripted keys and stored paths are plain text:
    // ".../documents/users/a%20b" becomes "users/a b".
    const QString path = QUrl::fromPercentEncoding(request.path.mid(kRoot.size() + 1).toUtf8());

    // Scripted replies come before the token check, so they are served even to unauthenticated
    // requests.
    auto scripted = m_scripted.find(QString::fromLatin1(request.method) + u' ' + path);
    if (scripted != m_scripted.end() && !scripted->isEmpty()) {
        HttpReply reply = scripted->first().reply;
        // With times 3 the same reply is served three times before the entry is removed; times of
        // 0 or less act as 1.
        if (--scripted->first().remaining <= 0)
            scripted->removeFirst();
        return reply;
    }

    if (request.bearerToken().isEmpty())
        return errorReply(401, u"Missing or invalid authentication."_s, u"UNAUTHENTICATED"_s);
    const QStringList segments = path.split(u'/');
    // "a//b" or a trailing slash gives an empty segment.
    if (segments.contains(QString()))
        return invalid(u"Document path has an empty segment."_s);
    // "users" (1 segment) is a collection, "users/a" (2) is a document, "users/a/posts" (3) is a
    // collection again.
    const bool isCollection = segments.size() % 2 == 1;

    if (request.method == "GET")
        return isCollection ? listCollection(path, request) : getDocument(path);
    if (request.method == "POST" && isCollection)
        return createDocument(path, request);
    if (request.method == "PATCH" && !isCollection)
        return patchDocument(path, request);
    // Succeeds with an empty body whether or not the document existed.
    if (request.method == "DELETE" && !isCollection) {
        m_documents.remove(path);
        return HttpReply::json(200, QJsonObject());
    }
    // Reached by POST on a document, PATCH or DELETE on a collection, or any other method.
    return invalid(u"Unsupported request."_s);
}

HttpReply LoopbackFirestore::getDocument(const QString &path) const
{
    if (!m_documents.contains(path))
        return notFound(path);
    return HttpReply::json(200, documentJson(path));
}

// Pages through the sorted map. Example with page size 2 and users/a, users/b, users/c: the first
// page holds a and b. users/c is met when the page is full, so the token encodes "users/b", and
// the next page starts after it.
HttpReply LoopbackFirestore::listCollection(const QString &collection, const HttpRequest &request) const
{
    int pageSize = kDefaultPageSize;
    if (request.hasQueryItem(u"pageSize"_s)) {
        bool ok = false;
        // A value that isn't a positive integer, such as "0" or "ten", is refused rather than
        // defaulted.
        pageSize = request.queryValue(u"pageSize"_s).toInt(&ok);
        if (!ok || pageSize <= 0)
            return invalid(u"Invalid page size."_s);
    }
    // The page token is the path of the last document of the previous page.
    const QString after = QString::fromUtf8(QByteArray::fromBase64(request.queryValue(u"pageToken"_s).toLatin1()));
    QJsonArray documents;
    QString last;
    bool more = false;
    // With no token the decoded text is empty and upperBound starts at the first non-empty key.
    // Documents of other collections and of subcollections are skipped, because their parent
    // differs.
    for (auto it = m_documents.upperBound(after); it != m_documents.constEnd(); ++it) {
        if (parentOf(it.key()) != collection)
            continue;
        // "more" is set only when another matching document exists, so a last page that fills up
        // exactly carries no token.
        if (documents.size() == pageSize) {
            more = true;
            break;
        }
        documents.append(documentJson(it.key()));
        last = it.key();
    }
    QJsonObject body;
    // An empty collection answers {} with no "documents" key.
    if (!documents.isEmpty())
        body.insert(u"documents"_s, documents);
    if (more)
        body.insert(u"nextPageToken"_s, QString::fromLatin1(last.toUtf8().toBase64()));
    return HttpReply::json(200, body);
}

HttpReply LoopbackFirestore::createDocument(const QString &collection, const HttpRequest &request)
{
    const QJsonValue fields = request.json().object().value("fields"_L1);
    // The body must be an object. "fields" may be absent, giving an empty document, but must be an
    // object if present.
    if (!request.json().isObject() || (!fields.isUndefined() && !fields.isObject()))
        return invalid(u"Payload isn't valid for request."_s);
    const QJsonObject object = fields.toObject();
    if (!std::all_of(object.begin(), object.end(), [](const QJsonValue &v) { return isValidValue(v); }))
        return invalid(u"Payload isn't valid for request."_s);
    // The counter is padded to 12 digits, e.g. "users/loopback000000000001", so generated ids sort
    // in creation order.
    const QString path = collection + u"/loopback"_s + QString::number(++m_generatedIds).rightJustified(12, u'0');
    m_documents.insert(path, object);
    return HttpReply::json(200, documentJson(path));
}

HttpReply LoopbackFirestore::patchDocument(const QString &path, const HttpRequest &request)
{
    const QJsonValue fields = request.json().object().value("fields"_L1);
    if (!request.json().isObject() || (!fields.isUndefined() && !fields.isObject()))
        return invalid(u"Payload isn't valid for request."_s);
    const QJsonObject given = fields.toObject();
    if (!std::all_of(given.begin(), given.end(), [](const QJsonValue &v) { return isValidValue(v); }))
        return invalid(u"Payload isn't valid for request."_s);

    // Only "true" and "false" act as preconditions; any other value, or none, is ignored.
    const QString exists = request.queryValue(u"currentDocument.exists"_s);
    if (exists == "true"_L1 && !m_documents.contains(path))
        return errorReply(404, u"no entity to update: "_s + path, u"NOT_FOUND"_s);
    if (exists == "false"_L1 && m_documents.contains(path))
        return errorReply(409, u"entity already exists: "_s + path, u"ALREADY_EXISTS"_s);

    const QStringList mask = request.query.allQueryItemValues(u"updateMask.fieldPaths"_s, QUrl::FullyDecoded);
    // Without a mask the given fields replace the whole document, and a missing document is
    // created.
    if (mask.isEmpty()) {
        m_documents.insert(path, given);
    } else {
        // Starts from the stored fields, or from empty if the document is missing. Each masked
        // path is copied from the given fields or, when absent there, removed from the stored
        // ones. With mask "mac.globalShortcut" and no fields given, only that leaf is removed.
        // Given fields outside the mask are not applied.
        QJsonObject stored = m_documents.value(path);
        for (const QString &fieldPath : mask) {
            const QStringList parts = fieldPath.split(u'.');
            setValueAt(stored, parts, valueAt(given, parts));
        }
        m_documents.insert(path, stored);
    }
    return HttpReply::json(200, documentJson(path));
}

} // namespace tavi::testing

#include "moc_LoopbackFirestore.cpp"
