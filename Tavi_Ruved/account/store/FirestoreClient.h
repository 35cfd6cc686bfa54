#pragma once

#include "Tavi_Ruved/services/FirestoreShortcutSettings.h"
#include "Tavi_Ruved/services/RuvedNote.h"
#include "Tavi_Ruved/services/TaviPhrase.h"
#include "Tavi_Ruved/services/UserStats.h"
#include "platform/core/AppConfig.h"
#include "platform/core/JsonHttp.h"
#include "platform/core/Tasks.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <optional>

class QNetworkAccessManager;

namespace tavi {

// The user's documents in the cloud document database, over its REST interface: one
// settings document per user ("userSettings/<uid>": shortcuts, phrases, dictionary),
// the user document ("users/<uid>": statistics, read only) and one document per note
// ("users/<uid>/notes/<id>"). Every operation is handed the uid and a valid identity
// token by its caller and throws FirestoreClientError. Holds no state that changes, so
// any number of requests may run at once.
class FirestoreClient : public QObject, public FirestoreShortcutSettings {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kRequestTimeout = std::chrono::seconds(60);
    // An answer is read into memory whole; one larger than this is given up.
    static constexpr qint64 kMaxReplyBytes = 8 * 1024 * 1024;
    // A listing of more pages than this is cut short: a service that keeps sending a
    // next page must not keep the app reading.
    static constexpr int kMaxNotePages = 1000;
    // The notes are held in memory whole: a listing whose pages together pass this is
    // given up, as one answer past kMaxReplyBytes is.
    static constexpr qint64 kMaxNotesBytes = 64 * 1024 * 1024;

    struct Options {
        // An idle time-out: it runs while nothing arrives.
        std::chrono::milliseconds requestTimeout = kRequestTimeout;
        // The whole request's limit, however steadily its answer trickles in.
        std::chrono::milliseconds requestDeadline = http::kRequestDeadline;
        // Notes asked for per page; 0 leaves the page size to the service.
        int notesPageSize = 0;
        qint64 maxReplyBytes = kMaxReplyBytes;
        int maxNotePages = kMaxNotePages;
        qint64 maxNotesBytes = kMaxNotesBytes;
        // The clock that write times are taken from; the current time when empty.
        std::function<QDateTime()> now;
    };

    struct Library {
        QList<TaviPhrase> phrases; // ascending sortOrder
        QStringList dictionary;

        bool operator==(const Library &) const = default;
    };

    // Talks to the configured service and project with a network manager of its own.
    explicit FirestoreClient(QObject *parent = nullptr);
    // A base URL whose error is set, or an empty project, makes every request fail with
    // that reason. The network manager is not owned and must outlive the client.
    FirestoreClient(config::UrlSetting baseUrl, QString project, QNetworkAccessManager *network,
                    QObject *parent = nullptr);
    FirestoreClient(config::UrlSetting baseUrl, QString project, QNetworkAccessManager *network, Options options,
                    QObject *parent = nullptr);
    ~FirestoreClient() override;

    // <base>/v1/projects/<project>/databases/(default)/documents
    QUrl root() const { return m_root; }

    // One authorised request. `path` is relative to root() without a leading slash,
    // `query` already percent-encoded without the "?". Returns the answer's top-level
    // JSON object, or the empty object for a successful DELETE and for an empty or
    // non-object body. Redirects to another origin are never followed, so the token
    // goes nowhere else. Cancelling `cancel` aborts the request (a transport failure). An
    // answer larger than Options::maxReplyBytes is badResponse.
    QCoro::Task<QJsonObject> send(QString path, std::optional<QString> query, QByteArray method, QString idToken,
                                  std::optional<QJsonObject> body, CancellationToken cancel = {});

    QCoro::Task<ShortcutSettings> fetchShortcutSettings(QString uid, QString idToken) override;
    QCoro::Task<> saveShortcutSettings(QString uid, QString globalShortcut, QString instructionShortcut,
                                       QString idToken) override;

    // Newest first; follows the service's pages until the last, or Options::maxNotePages.
    // Pages larger together than Options::maxNotesBytes are badResponse.
    QCoro::Task<QList<RuvedNote>> listNotes(QString uid, QString idToken, CancellationToken cancel = {});
    // An answer that does not name the created document is badResponse.
    QCoro::Task<RuvedNote> createNote(QString uid, QString text, QString idToken);
    // Replaces the text and stamps the update time, only while the note still exists:
    // an edit that arrives after the note was deleted elsewhere fails with 404 rather
    // than bringing the note back.
    QCoro::Task<> updateNote(QString uid, RuvedNote note, QString idToken);
    QCoro::Task<> deleteNote(QString uid, QString noteId, QString idToken);
    QCoro::Task<Library> fetchLibrary(QString uid, QString idToken, CancellationToken cancel = {});
    // Both lists are always written together, with the time of the save.
    QCoro::Task<> saveLibrary(QString uid, QList<TaviPhrase> phrases, QStringList dictionary, QString idToken);
    // A missing user document is an http 404 like any other failure.
    QCoro::Task<UserStats> fetchUserStats(QString uid, QString idToken, CancellationToken cancel = {});

    // One note of a list answer; nothing when it has no name, no text, only blank text or
    // an id that is not a usable document id. A missing creation time reads as `now`.
    static std::optional<RuvedNote> noteFromDocument(const QJsonObject &document, const QDateTime &now);
    // The stored forms of the two lists: compact JSON arrays, phrase keys sorted.
    static QString phraseListJSON(const QList<TaviPhrase> &phrases);
    static QString dictionaryJSON(const QStringList &dictionary);

private:
    QDateTime now() const;
    // send() reading at most `maxBytes` of the answer, whose size goes to `bodyBytes`.
    QCoro::Task<QJsonObject> sendWithin(QString path, std::optional<QString> query, QByteArray method, QString idToken,
                                        std::optional<QJsonObject> body, CancellationToken cancel, qint64 maxBytes,
                                        qint64 *bodyBytes);

    QUrl m_root;
    QString m_unusableReason; // why no request can be sent; empty when they can
    QPointer<QNetworkAccessManager> m_network;
    Options m_options;
};

} // namespace tavi
