/*
 * Talks to the document database's REST documents API for one project. The constructor either
 * derives the documents root URL or records why the client is unusable, and every request passes
 * through sendWithin. That function builds the URL, attaches the id token and caps the reply size,
 * and it turns transport failures, non-2xx statuses and unreadable replies into
 * FirestoreClientError. The public coroutines build paths under userSettings/<uid> and
 * users/<uid>, encode bodies with the Firestore value helpers and decode the answers; a missing
 * settings document reads as empty settings or an empty library. listNotes pages through the notes
 * collection within a total byte budget and a page limit.
 */
#include "Tavi_Ruved/account/store/FirestoreClient.h"

#include "Tavi_Ruved/account/store/FirestoreClientError.h"
#include "Tavi_Ruved/account/store/FirestoreFields.h"
#include "Tavi_Ruved/account/store/FirestoreValue.h"
#include "platform/core/EventLog.h"
#include "platform/core/JsonHttp.h"

#include <QLoggingCategory>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSet>

#include <algorithm>

Q_LOGGING_CATEGORY(lcFirestore, "tavi.account.store.firestore")

using namespace Qt::StringLiterals;

namespace tavi {

namespace {

// With this mask the PATCH writes only the three shortcut fields under mac, so the phrase list and
// dictionary in the same settings document are left as stored.
const QString kShortcutMask = u"updateMask.fieldPaths=mac.globalShortcut&updateMask.fieldPaths=mac.instructionShortcut"
                              "&updateMask.fieldPaths=mac.updatedAt"_s;
// The precondition keeps an edit that arrives after a deletion from creating the note
// again, without its creation time.
const QString kNoteUpdateMask = u"updateMask.fieldPaths=text&updateMask.fieldPaths=updatedAt"
                                "&currentDocument.exists=true"_s;

// Likewise a library save touches only phrases, dictionary and updatedAt, leaving the shortcut
// settings in the same document untouched.
const QString kLibraryMask = u"updateMask.fieldPaths=phrases&updateMask.fieldPaths=dictionary"
                             "&updateMask.fieldPaths=updatedAt"_s;

bool isSuccess(int status)
{
    return status >= 200 && status <= 299;
}

// An id from outside (the identity service's uid, a resource name) becomes a path segment
// only when it names exactly one document.
const QString &checkedId(const QString &id)
{
    // An id that fails the check throws badResponse before any request is sent, so a uid or note
    // id can never point a request at another path.
    if (!isValidFirestoreDocumentId(id))
        throw FirestoreClientError::badResponse();
    return id;
}

// A missing or non-object fields entry reads as an empty object, so every later field lookup finds
// nothing instead of failing.
QJsonObject fieldsOf(const QJsonObject &answer)
{
    const QJsonValue fields = answer.value("fields"_L1);
    return fields.isObject() ? fields.toObject() : QJsonObject();
}

QString settingsPath(const QString &uid)
{
    return u"userSettings/"_s + checkedId(uid);
}

QString notesPath(const QString &uid)
{
    return u"users/"_s + checkedId(uid) + u"/notes"_s;
}

QString compactJSON(const QJsonArray &array)
{
    return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

// An absent field, text that is not JSON, or JSON that is not an array each read as an empty list.
QList<TaviPhrase> decodePhrases(const std::optional<QString> &stored)
{
    if (!stored)
        return {};
    const QJsonDocument document = QJsonDocument::fromJson(stored->toUtf8());
    if (!document.isArray())
        return {};
    QList<TaviPhrase> phrases;
    for (const QJsonValue &element : document.array()) {
        std::optional<TaviPhrase> phrase = TaviPhrase::fromJson(element);
        // One unreadable phrase makes the whole stored list unreadable.
        if (!phrase)
            return {};
        phrases.append(std::move(*phrase));
    }
    // The sort is stable, so phrases sharing a sort order (possible once the largest value is
    // reached) keep their stored order; orders 2, 0, 2 become 0, 2, 2 with the two 2s in stored
    // order.
    std::stable_sort(phrases.begin(), phrases.end(),
                     [](const TaviPhrase &a, const TaviPhrase &b) { return a.sortOrder < b.sortOrder; });
    return phrases;
}

// A single non-string element makes the whole dictionary read as empty, matching how phrases are
// read.
QStringList decodeDictionary(const std::optional<QString> &stored)
{
    if (!stored)
        return {};
    const QJsonDocument document = QJsonDocument::fromJson(stored->toUtf8());
    if (!document.isArray())
        return {};
    QStringList terms;
    for (const QJsonValue &element : document.array()) {
        if (!element.isString())
            return {};
        terms.append(element.toString());
    }
    return terms;
}

} // namespace

// Reads the URL and project from configuration and owns its network manager. The parent is set
// here because the manager is created before this object exists.
FirestoreClient::FirestoreClient(QObject *parent)
    : FirestoreClient(config::url(config::Setting::FirestoreUrl), config::value(config::Setting::FirestoreProject),
                      new QNetworkAccessManager(), Options(), parent)
{
    m_network->setParent(this);
}

FirestoreClient::FirestoreClient(config::UrlSetting baseUrl, QString project, QNetworkAccessManager *network,
                                 QObject *parent)
    : FirestoreClient(std::move(baseUrl), std::move(project), network, Options(), parent)
{
}

FirestoreClient::FirestoreClient(config::UrlSetting baseUrl, QString project, QNetworkAccessManager *network,
                                 Options options, QObject *parent)
    : QObject(parent),
      m_network(network),
      m_options(std::move(options))
{
    // An invalid URL or project does not stop construction; the reason is kept, and every later
    // request throws it.
    if (!baseUrl.ok()) {
        m_unusableReason = baseUrl.error;
    } else if (project.isEmpty() || project.contains(u'/')) {
        m_unusableReason = u"The document database's project is not configured."_s;
    } else {
        m_root = baseUrl.url;
        // Trailing slashes are chopped to avoid a double slash: a base path of /api/ with project
        // p becomes /api/v1/projects/p/databases/(default)/documents.
        QString base = m_root.path(QUrl::FullyDecoded);
        while (base.endsWith(u'/'))
            base.chop(1);
        m_root.setPath(base + u"/v1/projects/"_s + project + u"/databases/(default)/documents"_s, QUrl::DecodedMode);
        // Any query or fragment in the configured URL is dropped; each request sets its own query.
        m_root.setQuery(QString());
        m_root.setFragment(QString());
    }
    if (!m_unusableReason.isEmpty())
        qCWarning(lcFirestore).noquote() << log::formatEvent(u"firestore_unconfigured",
                                                             {{u"error"_s, m_unusableReason}});
}

FirestoreClient::~FirestoreClient() = default;

QDateTime FirestoreClient::now() const
{
    // An injected clock in the options, if set, dates every timestamp this client writes;
    // otherwise it uses the current UTC time.
    return m_options.now ? m_options.now() : QDateTime::currentDateTimeUtc();
}

QCoro::Task<QJsonObject> FirestoreClient::send(QString path, std::optional<QString> query, QByteArray method,
                                               QString idToken, std::optional<QJsonObject> body,
                                               CancellationToken cancel)
{
    co_return co_await sendWithin(std::move(path), std::move(query), std::move(method), std::move(idToken),
                                  std::move(body), std::move(cancel), m_options.maxReplyBytes, nullptr);
}

QCoro::Task<QJsonObject> FirestoreClient::sendWithin(QString path, std::optional<QString> query, QByteArray method,
                                                     QString idToken, std::optional<QJsonObject> body,
                                                     CancellationToken cancel, qint64 maxBytes, qint64 *bodyBytes)
{
    // An unusable client fails each request as an HTTP error with status 0 and the stored reason,
    // the same shape as a transport failure.
    if (!m_unusableReason.isEmpty())
        throw FirestoreClientError::http(0, m_unusableReason);

    QUrl url = m_root;
    // The path is appended in decoded form, so QUrl encodes whatever characters it needs.
    url.setPath(m_root.path(QUrl::FullyDecoded) + u'/' + path, QUrl::DecodedMode);
    if (query)
        url.setQuery(*query, QUrl::TolerantMode);
    // Redirects are followed only within the same origin.
    QNetworkRequest request =
        http::request(url, m_options.requestTimeout, QNetworkRequest::SameOriginRedirectPolicy, idToken);
    http::setDeadline(request, m_options.requestDeadline);
    QByteArray payload;
    if (body) {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
        payload = QJsonDocument(*body).toJson(QJsonDocument::Compact);
    }

    const http::Transfer transfer = co_await http::send(m_network.data(), method, request, payload, maxBytes, cancel);
    // A token that could end its header line is no usable sign-in.
    if (transfer.tokenRefused)
        throw FirestoreClientError::notSignedIn();
    if (transfer.tooLarge) {
        qCWarning(lcFirestore).noquote() << log::formatEvent(u"firestore_reply_too_large", {{u"limit"_s, maxBytes}});
        throw FirestoreClientError::badResponse();
    }
    // The byte count is reported before the status checks, so a failed page still reports its
    // size.
    if (bodyBytes)
        *bodyBytes = transfer.body.size();
    if (transfer.transportFailed())
        throw FirestoreClientError::http(0, transfer.errorString);
    // A reply with no status and no network error is treated as unreadable rather than as a
    // transport failure.
    if (!transfer.status) {
        if (transfer.error != QNetworkReply::NoError)
            throw FirestoreClientError::http(0, transfer.errorString);
        throw FirestoreClientError::badResponse();
    }
    const int status = *transfer.status;
    // A successful DELETE answers with no document, so its body is not parsed.
    if (method == "DELETE" && isSuccess(status))
        co_return QJsonObject();
    // Any non-2xx status throws with that status and the message read from the reply body.
    if (!isSuccess(status))
        throw FirestoreClientError::http(status, firestoreErrorMessage(transfer.body));
    const QJsonDocument document = QJsonDocument::fromJson(transfer.body);
    // A successful reply whose body is not a JSON object reads as an empty object.
    co_return document.isObject() ? document.object() : QJsonObject();
}

QCoro::Task<FirestoreShortcutSettings::ShortcutSettings> FirestoreClient::fetchShortcutSettings(QString uid,
                                                                                                QString idToken)
{
    const QString path = settingsPath(uid);
    QJsonObject answer;
    try {
        answer = co_await send(path, std::nullopt, "GET", idToken, std::nullopt);
    } catch (const FirestoreClientError &error) {
        // A 404 means the user has no settings document yet, so empty settings are returned; any
        // other failure propagates.
        if (!error.isHttp(404))
            throw;
        co_return ShortcutSettings();
    }
    // A document without a mac map also reads as empty settings.
    const std::optional<QJsonObject> mac = firestoreMap(u"mac", fieldsOf(answer));
    if (!mac)
        co_return ShortcutSettings();
    co_return ShortcutSettings{firestoreString(u"globalShortcut", *mac), firestoreString(u"instructionShortcut", *mac)};
}

QCoro::Task<> FirestoreClient::saveShortcutSettings(QString uid, QString globalShortcut, QString instructionShortcut,
                                                    QString idToken)
{
    const QJsonObject body = firestoreDocumentBody({
        {u"mac"_s, FirestoreValue::mapValue({
                       {u"globalShortcut"_s, FirestoreValue::stringValue(globalShortcut)},
                       {u"instructionShortcut"_s, FirestoreValue::stringValue(instructionShortcut)},
                       {u"updatedAt"_s, FirestoreValue::timestampValue(firestoreDateFormatter::string(now()))},
                   })},
    });
    const QString path = settingsPath(uid);
    co_await send(path, kShortcutMask, "PATCH", idToken, body);
}

QCoro::Task<QList<RuvedNote>> FirestoreClient::listNotes(QString uid, QString idToken, CancellationToken cancel)
{
    QPointer<FirestoreClient> self(this);
    const QString path = notesPath(uid);
    // The time of the listing is used as the creation time of any note stored without one.
    const QDateTime readAt = now();
    const int pageSize = m_options.notesPageSize;
    QList<RuvedNote> notes;
    QString pageToken;
    QSet<QString> seenTokens;
    // The notes' total byte budget shrinks with each page that is read.
    qint64 bytesLeft = m_options.maxNotesBytes;
    for (int page = 1;; ++page) {
        QStringList query;
        // A page size of 0 or less leaves the page size to the service.
        if (pageSize > 0)
            query.append(u"pageSize="_s + QString::number(pageSize));
        if (!pageToken.isEmpty())
            query.append(u"pageToken="_s + QString::fromLatin1(QUrl::toPercentEncoding(pageToken)));
        // Named first: g++ 12 destroys a conditional's temporaries twice inside co_await.
        std::optional<QString> queryText;
        if (!query.isEmpty())
            queryText = query.join(u'&');
        // A cap of 0 would mean none: with the notes' cap spent to the byte, any further
        // page is past it.
        qint64 pageCap = m_options.maxReplyBytes;
        if (m_options.maxNotesBytes > 0) {
            if (bytesLeft <= 0) {
                qCWarning(lcFirestore).noquote()
                    << log::formatEvent(u"firestore_reply_too_large", {{u"limit"_s, m_options.maxNotesBytes}});
                throw FirestoreClientError::badResponse();
            }
            // Example: with a 1,000,000-byte reply cap and 300,000 bytes left, this page may take
            // 300,000 bytes. With a reply cap of 0 or less, the remaining budget alone caps the
            // page.
            pageCap = pageCap > 0 ? std::min(pageCap, bytesLeft) : bytesLeft;
        }
        qint64 pageBytes = 0;
        const QJsonObject answer =
            co_await sendWithin(path, queryText, "GET", idToken, std::nullopt, cancel, pageCap, &pageBytes);
        bytesLeft -= pageBytes;
        const QJsonValue documents = answer.value("documents"_L1);
        if (documents.isArray()) {
            const QJsonArray array = documents.toArray();
            // A page with any non-object element adds no notes, but paging still continues past
            // it.
            const bool allObjects =
                std::all_of(array.begin(), array.end(), [](const QJsonValue &element) { return element.isObject(); });
            if (allObjects) {
                for (const QJsonValue &element : array) {
                    // Unreadable documents are skipped one at a time; the rest of the page is
                    // kept.
                    if (std::optional<RuvedNote> note = noteFromDocument(element.toObject(), readAt))
                        notes.append(std::move(*note));
                }
            }
        }
        const QJsonValue next = answer.value("nextPageToken"_L1);
        // A token seen before would only lead round the same pages again.
        if (!next.isString() || next.toString().isEmpty() || seenTokens.contains(next.toString()))
            break;
        // Reaching the page limit ends the listing with the notes read so far, not with an error.
        if (page >= m_options.maxNotePages) {
            qCWarning(lcFirestore).noquote() << log::formatEvent(u"notes_page_limit", {{u"pages"_s, page}});
            break;
        }
        pageToken = next.toString();
        seenTokens.insert(pageToken);
        // If the client was destroyed between pages, the listing stops with a status-0 error
        // instead of touching members.
        if (!self)
            throw FirestoreClientError::http(0, u"The request was abandoned."_s);
    }
    // Notes are ordered newest first; the stable sort keeps the page order for notes with equal
    // creation times.
    std::stable_sort(notes.begin(), notes.end(),
                     [](const RuvedNote &a, const RuvedNote &b) { return a.createdAt > b.createdAt; });
    co_return notes;
}

QCoro::Task<RuvedNote> FirestoreClient::createNote(QString uid, QString text, QString idToken)
{
    // The returned note carries the trimmed text and this client's clock reading as its creation
    // time, the same time it writes to the service.
    const QString trimmed = text.trimmed();
    const QDateTime createdAt = now();
    const QJsonObject body = firestoreDocumentBody({
        {u"text"_s, FirestoreValue::stringValue(trimmed)},
        {u"createdAt"_s, FirestoreValue::timestampValue(firestoreDateFormatter::string(createdAt))},
    });
    const QString path = notesPath(uid);
    const QJsonObject answer = co_await send(path, std::nullopt, "POST", idToken, body);
    const QJsonValue name = answer.value("name"_L1);
    // The id is taken from the resource name the service returns, through firestoreDocumentId.
    const QString id = name.isString() ? firestoreDocumentId(name.toString()) : QString();
    // Without the name the service gave it, the note could never be edited or deleted:
    // an id of our own would make every later write of it fail.
    if (!isValidFirestoreDocumentId(id))
        throw FirestoreClientError::badResponse();
    co_return RuvedNote{id, trimmed, createdAt};
}

QCoro::Task<> FirestoreClient::updateNote(QString uid, RuvedNote note, QString idToken)
{
    // Only text and updatedAt change, so the stored creation time stays as it was.
    const QString path = notesPath(uid) + u'/' + checkedId(note.id);
    const QJsonObject body = firestoreDocumentBody({
        {u"text"_s, FirestoreValue::stringValue(note.text)},
        {u"updatedAt"_s, FirestoreValue::timestampValue(firestoreDateFormatter::string(now()))},
    });
    co_await send(path, kNoteUpdateMask, "PATCH", idToken, body);
}

QCoro::Task<> FirestoreClient::deleteNote(QString uid, QString noteId, QString idToken)
{
    const QString path = notesPath(uid) + u'/' + checkedId(noteId);
    // AppDataStore's writer treats a 404 from this call as a deletion already done.
    co_await send(path, std::nullopt, "DELETE", idToken, std::nullopt);
}

QCoro::Task<FirestoreClient::Library> FirestoreClient::fetchLibrary(QString uid, QString idToken,
                                                                    CancellationToken cancel)
{
    const QString path = settingsPath(uid);
    QJsonObject answer;
    try {
        answer = co_await send(path, std::nullopt, "GET", idToken, std::nullopt, cancel);
    } catch (const FirestoreClientError &error) {
        if (!error.isHttp(404))
            throw;
        co_return Library();
    }
    const QJsonObject fields = fieldsOf(answer);
    // The two lists decode independently, so an unreadable phrase list does not empty the
    // dictionary.
    co_return Library{decodePhrases(firestoreString(u"phrases", fields)),
                      decodeDictionary(firestoreString(u"dictionary", fields))};
}

QCoro::Task<> FirestoreClient::saveLibrary(QString uid, QList<TaviPhrase> phrases, QStringList dictionary,
                                           QString idToken)
{
    const QJsonObject body = firestoreDocumentBody({
        {u"phrases"_s, FirestoreValue::stringValue(phraseListJSON(phrases))},
        {u"dictionary"_s, FirestoreValue::stringValue(dictionaryJSON(dictionary))},
        {u"updatedAt"_s, FirestoreValue::timestampValue(firestoreDateFormatter::string(now()))},
    });
    const QString path = settingsPath(uid);
    co_await send(path, kLibraryMask, "PATCH", idToken, body);
}

QCoro::Task<UserStats> FirestoreClient::fetchUserStats(QString uid, QString idToken, CancellationToken cancel)
{
    // Unlike the settings document, a missing users/<uid> document is not caught here; the 404
    // propagates to the caller.
    const QString path = u"users/"_s + checkedId(uid);
    const QJsonObject answer = co_await send(path, std::nullopt, "GET", idToken, std::nullopt, cancel);
    const QJsonObject fields = fieldsOf(answer);
    UserStats stats;
    // wordCount falls back to wordsUsed, and then to 0.
    stats.wordCount =
        firestoreInteger(u"wordCount", fields).value_or(firestoreInteger(u"wordsUsed", fields).value_or(0));
    stats.usageDay = firestoreString(u"usageDay", fields).value_or(QString());
    stats.overCostBudget = firestoreBoolean(u"overCostBudget", fields).value_or(false);
    stats.usageMonth = firestoreString(u"usageMonth", fields).value_or(QString());
    stats.monthlySeconds = firestoreInteger(u"monthlySeconds", fields).value_or(0);
    co_return stats;
}

// Returns nothing for a document without a name or fields, with blank text, or with an id that
// cannot be used in a path. The stored text itself is kept untrimmed.
std::optional<RuvedNote> FirestoreClient::noteFromDocument(const QJsonObject &document, const QDateTime &now)
{
    const QJsonValue name = document.value("name"_L1);
    const QJsonValue fields = document.value("fields"_L1);
    if (!name.isString() || !fields.isObject())
        return std::nullopt;
    const std::optional<QString> text = firestoreString(u"text", fields.toObject());
    if (!text || text->trimmed().isEmpty())
        return std::nullopt;
    const QString id = firestoreDocumentId(name.toString());
    // A note that cannot be named in a path could be neither edited nor deleted.
    if (!isValidFirestoreDocumentId(id))
        return std::nullopt;
    // A missing createdAt falls back to the given time, which listNotes passes as the moment the
    // listing began.
    return RuvedNote{id, *text, firestoreTimestamp(u"createdAt", fields.toObject()).value_or(now)};
}

// Phrases are written in list order as a compact JSON array stored in one string field;
// decodePhrases reads it back and sorts by sort order.
QString FirestoreClient::phraseListJSON(const QList<TaviPhrase> &phrases)
{
    QJsonArray array;
    for (const TaviPhrase &phrase : phrases)
        array.append(phrase.toJson());
    return compactJSON(array);
}

QString FirestoreClient::dictionaryJSON(const QStringList &dictionary)
{
    // The dictionary is stored as a compact JSON array of strings inside one string field.
    return compactJSON(QJsonArray::fromStringList(dictionary));
}

} // namespace tavi

#include "moc_FirestoreClient.cpp"
