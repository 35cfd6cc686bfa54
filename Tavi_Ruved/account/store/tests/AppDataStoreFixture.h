#pragma once

// The store over the loopback document database, with a clock, an auth manager and a
// journal folder of its own; each group of the store's tests builds on it.

#include "Tavi_Ruved/account/store/AppDataStore.h"
#include "Tavi_Ruved/account/store/FirestoreClientError.h"
#include "Tavi_Ruved/account/store/FirestoreFields.h"
#include "Tavi_Ruved/services/TaviBackendError.h"
#include "Tavi_Ruved/services/fake/FakeAuthManager.h"
#include "testing/CoroTest.h"
#include "testing/Wait.h"
#include "testing/firestore/LoopbackFirestore.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace tavi::testing {

using namespace Qt::StringLiterals;

inline constexpr std::chrono::milliseconds kShortWait{1};
// A pause no test waits out: a retry after it happens only when something cuts it short.
inline constexpr std::chrono::milliseconds kEndlessPause = std::chrono::hours(24);

inline QJsonObject string(const QString &value)
{
    return {{u"stringValue"_s, value}};
}

inline QJsonObject integer(qint64 value)
{
    return {{u"integerValue"_s, QString::number(value)}};
}

inline QJsonObject timestamp(const QDateTime &value)
{
    return {{u"timestampValue"_s, firestoreDateFormatter::string(value)}};
}

inline TaviPhrase phrase(const QString &id, qint64 sortOrder)
{
    return TaviPhrase{id, u"Phrase "_s + id, sortOrder, 0, 0, 1.5};
}

template<typename T>
std::exception_ptr failureOf(QCoro::Task<T> task)
{
    try {
        runTask(std::move(task));
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

inline QString describe(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    }
}

// The state and helpers every group shares. Each test class is a QObject of its own and takes
// this as a private second base; its init() and cleanup() call initStore() and cleanupStore().
class AppDataStoreFixture {
protected:
    std::unique_ptr<LoopbackFirestore> m_firestore;
    std::unique_ptr<QNetworkAccessManager> m_network;
    std::unique_ptr<FirestoreClient> m_client;
    std::unique_ptr<FakeAuthManager> m_auth;
    std::unique_ptr<AppDataStore> m_store;
    QDateTime m_clock;
    std::unique_ptr<QTemporaryDir> m_state;

    AppDataStore::Options storeOptions() const
    {
        AppDataStore::Options options;
        options.userDocumentWaits = std::vector<std::chrono::milliseconds>(7, kShortWait);
        options.statsRefreshWaits = std::vector<std::chrono::milliseconds>(3, kShortWait);
        options.now = [this] { return m_clock; };
        options.noteRetryFirst = kEndlessPause;
        options.noteRetryLongest = kEndlessPause;
        options.quitWriteWait = kEndlessPause;
        options.journalDirectory = m_state->filePath(u"unsaved"_s);
        options.journalDelay = kShortWait;
        return options;
    }

    // A store of its own over the same service, auth and journal folder: the next launch.
    void replaceStore(AppDataStore::Options options)
    {
        m_store.reset();
        m_store = std::make_unique<AppDataStore>(m_client.get(), m_auth.get(), std::move(options));
    }

    // A store whose failed note writes are sent again without a pause.
    void replaceStoreRetryingAtOnce()
    {
        AppDataStore::Options options = storeOptions();
        options.noteRetryFirst = kShortWait;
        options.noteRetryLongest = kShortWait;
        replaceStore(options);
    }

    QString journalPath(const QString &uid) const
    {
        return UnsavedWritesJournal::path(m_state->filePath(u"unsaved"_s), uid);
    }

    std::optional<QString> storedText(const QString &path) const
    {
        const std::optional<QJsonObject> fields = m_firestore->fields(path);
        return fields ? firestoreString(u"text", *fields) : std::nullopt;
    }

    void signIn(const QString &uid)
    {
        m_auth->publish(
            AuthSession{uid, uid + u"@example.com"_s, u"token-"_s + uid, u"refresh"_s, m_clock.addSecs(3600)});
    }

    void seedUser(const QString &uid, const QJsonObject &fields = {{u"wordCount"_s, integer(12)}})
    {
        m_firestore->putDocument(u"users/"_s + uid, fields);
    }

    void seedLibrary(const QString &uid, const QList<TaviPhrase> &phrases, const QStringList &dictionary)
    {
        m_firestore->putDocument(
            u"userSettings/"_s + uid,
            {{u"phrases"_s, string(FirestoreClient::phraseListJSON(phrases))},
             {u"dictionary"_s, string(FirestoreClient::dictionaryJSON(dictionary))},
             {u"mac"_s, QJsonObject{{u"mapValue"_s, QJsonObject{{u"fields"_s, QJsonObject{{u"globalShortcut"_s,
                                                                                           string(u"49:768"_s)}}}}}}}});
    }

    RuvedNote seedNote(const QString &uid, const QString &id, const QString &text, const QDateTime &createdAt)
    {
        m_firestore->putDocument(u"users/"_s + uid + u"/notes/"_s + id,
                                 {{u"text"_s, string(text)}, {u"createdAt"_s, timestamp(createdAt)}});
        return RuvedNote{id, text, createdAt};
    }

    FirestoreClient::Library storedLibrary(const QString &uid) { return runTask(m_client->fetchLibrary(uid, u"t"_s)); }

    int requestsTo(const QString &path) const { return static_cast<int>(m_firestore->requestsTo(path).size()); }

    // The service's answer to the latest note creation of `uid`, held until now: it made
    // the note `id`.
    void answerHeldCreation(const QString &uid, const QString &id)
    {
        const QString notes = u"users/"_s + uid + u"/notes"_s;
        const auto requests = m_firestore->requestsTo(notes);
        const auto creation =
            std::find_if(requests.crbegin(), requests.crend(), [](const auto &r) { return r.method == "POST"; });
        QVERIFY(creation != requests.crend());
        const QString name =
            u"projects/"_s + LoopbackFirestore::kProject + u"/databases/(default)/documents/"_s + notes + u'/' + id;
        QVERIFY(m_firestore->server().respond(creation->index, HttpReply::json(200, QJsonObject{{u"name"_s, name}})));
    }

    void prepare(const QString &uid)
    {
        runTask(m_store->prepareAccount(uid, u"token-"_s + uid));
        signIn(uid);
    }

    void initStore()
    {
        m_clock = QDateTime(QDate(2026, 5, 14), QTime(12, 0), Qt::LocalTime);
        m_firestore = std::make_unique<LoopbackFirestore>();
        m_network = std::make_unique<QNetworkAccessManager>();
        FirestoreClient::Options clientOptions;
        clientOptions.now = [this] { return m_clock; };
        m_client = std::make_unique<FirestoreClient>(config::UrlSetting{m_firestore->url(), {}},
                                                     LoopbackFirestore::kProject, m_network.get(), clientOptions);
        m_auth = std::make_unique<FakeAuthManager>();
        m_state = std::make_unique<QTemporaryDir>();
        QVERIFY(m_state->isValid());
        m_store = std::make_unique<AppDataStore>(m_client.get(), m_auth.get(), storeOptions());
    }

    void cleanupStore()
    {
        m_store.reset();
        m_auth.reset();
        m_client.reset();
        m_network.reset();
        m_firestore.reset();
        m_state.reset();
    }

    // Signed in as `uid`, prepared, with one note-free account holding the term "zero".
    void prepareAndKeep(const QString &uid)
    {
        seedUser(uid);
        seedLibrary(uid, {}, {u"zero"_s});
        prepare(uid);
    }

    // Asks u1's library for `term` while the read the edit starts with stalls: the stalled
    // request's index, or -1 if the read never goes out.
    [[nodiscard]] int addTermWhileItsReadStalls(const QString &term)
    {
        m_firestore->failNext("GET", u"userSettings/u1"_s, HttpReply::stall());
        m_store->addTerm(term);
        if (!QTest::qWaitFor([&] { return requestsTo(u"userSettings/u1"_s) == 2; }))
            return -1;
        return m_firestore->requestsTo(u"userSettings/u1"_s).last().index;
    }

    // Kept as u1, with the note "a" ("Alpha", written now) on the service and shown; given
    // `b`, also "b" ("Beta", five seconds older). False if the notes never show.
    [[nodiscard]] bool keepShowing(RuvedNote &a, RuvedNote *b = nullptr)
    {
        prepareAndKeep(u"u1"_s);
        a = seedNote(u"u1"_s, u"a"_s, u"Alpha"_s, m_clock);
        if (b)
            *b = seedNote(u"u1"_s, u"b"_s, u"Beta"_s, m_clock.addSecs(-5));
        m_store->reload();
        const qsizetype shown = b ? 2 : 1;
        // Loaded to the end: a reload asked for while one is on its way is not made.
        return QTest::qWaitFor([&] { return m_store->notes().size() == shown && !m_store->isLoading(); });
    }
};

} // namespace tavi::testing
