// The store over the loopback document database: account preparation, reload, note
// creation, statistics, edits, and what happens to work that outlives its account.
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
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>

using namespace Qt::StringLiterals;
using namespace tavi;
using tavi::testing::HttpReply;
using tavi::testing::LoopbackFirestore;
using tavi::testing::runTask;
using tavi::testing::waitUntil;

namespace {

// One millisecond: each retry, refresh and journal wait the tests use is this short, so schedules
// finish almost at once.
constexpr std::chrono::milliseconds kShortWait{1};
// A pause no test waits out: a retry after it happens only when something cuts it short.
constexpr std::chrono::milliseconds kEndlessPause = std::chrono::hours(24);

// Field values in the database's JSON encoding; integers are carried as decimal strings.
QJsonObject string(const QString &value)
{
    return {{u"stringValue"_s, value}};
}

QJsonObject integer(qint64 value)
{
    return {{u"integerValue"_s, QString::number(value)}};
}

QJsonObject timestamp(const QDateTime &value)
{
    return {{u"timestampValue"_s, firestoreDateFormatter::string(value)}};
}

// A phrase with fixed counters and a text derived from its id, so two calls with the same id and
// sort order compare equal.
TaviPhrase phrase(const QString &id, qint64 sortOrder)
{
    return TaviPhrase{id, u"Phrase "_s + id, sortOrder, 0, 0, 1.5};
}

// Runs the task to its end and hands back what it threw, or null when it finished without
// throwing.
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

// The message of a failure from failureOf(); it expects a std::exception underneath.
QString describe(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    }
}

} // namespace

// Each slot gets a fresh loopback service, client, auth manager, store and temporary state folder
// from init(), and loses them in cleanup().
class AppDataStoreTest : public QObject {
    Q_OBJECT

    std::unique_ptr<LoopbackFirestore> m_firestore;
    // The store reaches the service through m_client, which sends its requests through this
    // manager.
    std::unique_ptr<QNetworkAccessManager> m_network;
    std::unique_ptr<FirestoreClient> m_client;
    std::unique_ptr<FakeAuthManager> m_auth;
    std::unique_ptr<AppDataStore> m_store;
    // The one clock seen by both the client and the store; tests move it rather than wait.
    QDateTime m_clock;
    // Temporary folder holding the journal folder "unsaved"; it is removed with the fixture.
    std::unique_ptr<QTemporaryDir> m_state;

    AppDataStore::Options storeOptions() const
    {
        AppDataStore::Options options;
        // Seven waits between reads of the user document, hence eight reads before preparation
        // gives up.
        options.userDocumentWaits = std::vector<std::chrono::milliseconds>(7, kShortWait);
        // Three short waits for the statistics refresh after a dictation.
        options.statsRefreshWaits = std::vector<std::chrono::milliseconds>(3, kShortWait);
        options.now = [this] { return m_clock; };
        // With a day-long pause, a failed note write is never retried on its own during a test;
        // only a later edit or quitting sends it again.
        options.noteRetryFirst = kEndlessPause;
        options.noteRetryLongest = kEndlessPause;
        // Quitting waits as long as it takes unless a test sets a shorter wait.
        options.quitWriteWait = kEndlessPause;
        options.journalDirectory = m_state->filePath(u"unsaved"_s);
        // Failed writes reach the journal after one millisecond, so tests can poll the file.
        options.journalDelay = kShortWait;
        return options;
    }

    // A store of its own over the same service, auth and journal folder: the next launch.
    void replaceStore(AppDataStore::Options options)
    {
        // The old store is destroyed before the new one is built, so two stores never run over the
        // same auth manager and journal folder at once.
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
        // The same path the store writes to, so tests can check or plant its journal file.
        return UnsavedWritesJournal::path(m_state->filePath(u"unsaved"_s), uid);
    }

    std::optional<QString> storedText(const QString &path) const
    {
        const std::optional<QJsonObject> fields = m_firestore->fields(path);
        // Null when the document is missing or has no string "text".
        return fields ? firestoreString(u"text", *fields) : std::nullopt;
    }

    void signIn(const QString &uid)
    {
        // Publishing the session is what makes `uid` the signed-in user; its token expires an hour
        // after the test clock.
        m_auth->publish(
            AuthSession{uid, uid + u"@example.com"_s, u"token-"_s + uid, u"refresh"_s, m_clock.addSecs(3600)});
    }

    // The default count of 12 is what tests later expect in stats().wordCount.
    void seedUser(const QString &uid, const QJsonObject &fields = {{u"wordCount"_s, integer(12)}})
    {
        m_firestore->putDocument(u"users/"_s + uid, fields);
    }

    void seedLibrary(const QString &uid, const QList<TaviPhrase> &phrases, const QStringList &dictionary)
    {
        // Phrases and dictionary are stored as JSON strings inside string fields. The map beside
        // them is unrelated to the library and must survive library saves.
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
        // The note as the store is expected to list it after a read.
        return RuvedNote{id, text, createdAt};
    }

    // Reads through the client directly with a throwaway token, so it shows what the service holds
    // and not what the store shows.
    FirestoreClient::Library storedLibrary(const QString &uid) { return runTask(m_client->fetchLibrary(uid, u"t"_s)); }

    // Counts every request to `path` so far, answered or not.
    int requestsTo(const QString &path) const { return static_cast<int>(m_firestore->requestsTo(path).size()); }

    // The service's answer to the latest note creation of `uid`, held until now: it made
    // the note `id`.
    void answerHeldCreation(const QString &uid, const QString &id)
    {
        const QString notes = u"users/"_s + uid + u"/notes"_s;
        const auto requests = m_firestore->requestsTo(notes);
        // Searches backwards for the most recent creation request to the notes collection.
        const auto creation =
            std::find_if(requests.crbegin(), requests.crend(), [](const auto &r) { return r.method == "POST"; });
        QVERIFY(creation != requests.crend());
        const QString name =
            u"projects/"_s + LoopbackFirestore::kProject + u"/databases/(default)/documents/"_s + notes + u'/' + id;
        // The answer's name ends in `id`, which is where the created note's id is taken from.
        QVERIFY(m_firestore->server().respond(creation->index, HttpReply::json(200, QJsonObject{{u"name"_s, name}})));
    }

    void prepare(const QString &uid)
    {
        // prepareAccount runs before the session is published, the same order a restored session
        // uses.
        runTask(m_store->prepareAccount(uid, u"token-"_s + uid));
        signIn(uid);
    }

private Q_SLOTS:
    void init()
    {
        // A fixed local time; several tests depend on it falling in May 2026.
        m_clock = QDateTime(QDate(2026, 5, 14), QTime(12, 0), Qt::LocalTime);
        m_firestore = std::make_unique<LoopbackFirestore>();
        m_network = std::make_unique<QNetworkAccessManager>();
        FirestoreClient::Options clientOptions;
        clientOptions.now = [this] { return m_clock; };
        m_client = std::make_unique<FirestoreClient>(config::UrlSetting{m_firestore->url(), {}},
                                                     LoopbackFirestore::kProject, m_network.get(), clientOptions);
        m_auth = std::make_unique<FakeAuthManager>();
        m_state = std::make_unique<QTemporaryDir>();
        // A failure here ends the test before any store exists.
        QVERIFY(m_state->isValid());
        m_store = std::make_unique<AppDataStore>(m_client.get(), m_auth.get(), storeOptions());
    }

    void cleanup()
    {
        // Teardown runs in reverse of construction: the store first, since it holds the client and
        // auth manager; then the client; then the network manager it sends through; then the
        // service; and last the journal's folder.
        m_store.reset();
        m_auth.reset();
        m_client.reset();
        m_network.reset();
        m_firestore.reset();
        m_state.reset();
    }

    // ------------------------------------------------------------ account preparation

    void preparationLoadsEverythingAndPublishesInOrder()
    {
        // A usage day equal to the clock's day, so the preparation publishes it unchanged.
        seedUser(u"u1"_s, {{u"wordCount"_s, integer(7)}, {u"usageDay"_s, string(u"2026-05-14"_s)}});
        const RuvedNote older = seedNote(u"u1"_s, u"n1"_s, u"Older"_s, m_clock.addDays(-1));
        const RuvedNote newer = seedNote(u"u1"_s, u"n2"_s, u"Newer"_s, m_clock);
        // Stored in reverse sort order to show that the store sorts them.
        seedLibrary(u"u1"_s, {phrase(u"B"_s, 2), phrase(u"A"_s, 1)}, {u"Qt"_s});
        QStringList order;
        QObject context;
        connect(m_store.get(), &AppDataStore::statsChanged, &context, [&order] { order.append(u"stats"_s); });
        connect(m_store.get(), &AppDataStore::notesChanged, &context, [&order] { order.append(u"notes"_s); });
        connect(m_store.get(), &AppDataStore::phrasesChanged, &context, [&order] { order.append(u"phrases"_s); });
        connect(m_store.get(), &AppDataStore::dictionaryChanged, &context, [&order] { order.append(u"dictionary"_s); });
        QSignalSpy loading(m_store.get(), &AppDataStore::isLoadingChanged);

        runTask(m_store->prepareAccount(u"u1"_s, u"token-u1"_s));

        // Statistics, then notes, then phrases, then the dictionary, each published once.
        QCOMPARE(order, (QStringList{u"stats"_s, u"notes"_s, u"phrases"_s, u"dictionary"_s}));
        QCOMPARE(m_store->stats(), (UserStats{7, u"2026-05-14"_s}));
        // Newest first, whatever order the service returns them in.
        QCOMPARE(m_store->notes(), (QList<RuvedNote>{newer, older}));
        QCOMPARE(m_store->phrases(), (QList<TaviPhrase>{phrase(u"A"_s, 1), phrase(u"B"_s, 2)}));
        QCOMPARE(m_store->dictionary(), QStringList{u"Qt"_s});
        QCOMPARE(m_store->preparedUID(), std::optional(u"u1"_s));
        // Two changes: loading switched on, then off.
        QCOMPARE(loading.count(), 2);
        QVERIFY(!m_store->isLoading());
        // The token passed to prepareAccount is used, even though nobody is signed in yet.
        QCOMPARE(m_firestore->requestsTo(u"users/u1"_s).first().bearerToken(), "token-u1");
    }

    void preparationWaitsForTheUserDocument()
    {
        seedUser(u"u1"_s);
        // The document is found only on the fourth read: three missing answers, each followed by
        // one of the short waits.
        m_firestore->failNext("GET", u"users/u1"_s, HttpReply::notFound(), 3);
        runTask(m_store->prepareAccount(u"u1"_s, u"token-u1"_s));
        QCOMPARE(requestsTo(u"users/u1"_s), 4);
        QCOMPARE(m_store->stats().wordCount, 12);
    }

    void preparationGivesUpAfterEightReads()
    {
        // No user document at all: every read comes back missing.
        const std::exception_ptr failure = failureOf(m_store->prepareAccount(u"u1"_s, u"token-u1"_s));
        QVERIFY(failure);
        QCOMPARE(describe(failure),
                 u"Tavi Voviz couldn't finish preparing your account. Please try signing in again."_s);
        QCOMPARE(requestsTo(u"users/u1"_s), 8);
        // The notes are never read once the user document is missing.
        QCOMPARE(requestsTo(u"users/u1/notes"_s), 0);
        QVERIFY(!m_store->isLoading());
        QCOMPARE(m_store->preparedUID(), std::nullopt);
    }

    void preparationStopsAtOnceOnAnotherFailure()
    {
        // A refusal other than "not found" is not waited out.
        m_firestore->failNext(
            "GET", u"users/u1"_s,
            HttpReply::json(403, QJsonObject{{u"error"_s, QJsonObject{{u"message"_s, u"Denied."_s}}}}));
        const std::exception_ptr failure = failureOf(m_store->prepareAccount(u"u1"_s, u"token-u1"_s));
        QCOMPARE(describe(failure), u"Denied."_s);
        QCOMPARE(requestsTo(u"users/u1"_s), 1);
        QVERIFY(!m_store->isLoading());
    }

    void aFailedNotesReadCancelsTheLibraryReadAndPublishesNothing()
    {
        // u0 is prepared first, so there is an earlier account whose state must survive the failed
        // preparation.
        prepareAndKeep(u"u0"_s);
        seedUser(u"u1"_s);
        // The notes read fails 50 ms in, while the library read is still waiting.
        m_firestore->failNext("GET", u"users/u1/notes"_s,
                              HttpReply::json(500, QJsonObject()).after(std::chrono::milliseconds(50)));
        // Never answered: only the cancellation ends this read.
        m_firestore->failNext("GET", u"userSettings/u1"_s, HttpReply::stall());
        const std::exception_ptr failure = failureOf(m_store->prepareAccount(u"u1"_s, u"token-u1"_s));
        QCOMPARE(describe(failure), u"Firestore request failed."_s);
        // The failed preparation publishes nothing: u0 stays prepared with its dictionary.
        QCOMPARE(m_store->preparedUID(), std::optional(u"u0"_s));
        QCOMPARE(m_store->dictionary(), QStringList{u"zero"_s});
        QVERIFY(!m_store->isLoading());
    }

    // ------------------------------------------------------------ reload and refresh

    void reloadPublishesAndRefusesWhileALoadRuns()
    {
        seedUser(u"u1"_s);
        seedNote(u"u1"_s, u"n1"_s, u"Hello"_s, m_clock);
        signIn(u"u1"_s);
        // Holds the notes read open so the load stays running.
        m_firestore->failNext("GET", u"users/u1/notes"_s, HttpReply::stall());
        m_store->reload();
        QVERIFY(m_store->isLoading());
        // The three reads a load makes: the user document, the notes and the library.
        QVERIFY(m_firestore->server().waitForRequests(3));
        m_store->reload();
        m_store->prepareForCurrentUser();
        // The second reload and the prepareForCurrentUser call while loading sent no further notes
        // read.
        QCOMPARE(requestsTo(u"users/u1/notes"_s), 1);

        const int stalled = m_firestore->requestsTo(u"users/u1/notes"_s).first().index;
        // An empty answer lists no notes.
        m_firestore->server().respond(stalled, HttpReply::json(200, QJsonObject()));
        QTRY_VERIFY(!m_store->isLoading());
        QCOMPARE(m_store->stats().wordCount, 12);
        QCOMPARE(m_store->errorMessage(), std::nullopt);
        // A reload publishes data but does not prepare the account.
        QCOMPARE(m_store->preparedUID(), std::nullopt);
    }

    void aReloadWhoseLibraryReadFailsKeepsTheOldLibrary()
    {
        prepareAndKeep(u"u1"_s);
        seedNote(u"u1"_s, u"n9"_s, u"New elsewhere"_s, m_clock);
        seedUser(u"u1"_s, {{u"wordCount"_s, integer(99)}});
        // Only the library read fails, with the service's own message.
        m_firestore->failNext("GET", u"userSettings/u1"_s,
                              HttpReply::json(503, QJsonObject{{u"error"_s, QJsonObject{{u"message"_s, u"Busy."_s}}}}));
        m_store->reload();
        QTRY_VERIFY(!m_store->isLoading());
        QCOMPARE(m_store->notes().size(), 1);
        QCOMPARE(m_store->notes().first().id, u"n9"_s);
        QCOMPARE(m_store->dictionary(), QStringList{u"zero"_s});
        // The new word count of 99 is not published either; only the notes are.
        QCOMPARE(m_store->stats().wordCount, 12);
        // The library read's failure message becomes the store's error.
        QCOMPARE(m_store->errorMessage(), std::optional(u"Busy."_s));
    }

    void aReloadWithoutASignedInUserSaysSo()
    {
        m_store->reload();
        QTRY_VERIFY(!m_store->isLoading());
        QCOMPARE(m_store->errorMessage(), std::optional(u"Sign in to sync Tavi Voviz data."_s));
    }

    void thePreparedUserGetsOnlyAQuietStatisticsRefresh()
    {
        prepareAndKeep(u"u1"_s);
        seedUser(u"u1"_s, {{u"wordCount"_s, integer(30)}});
        const int before = m_firestore->server().requestCount();
        QSignalSpy loading(m_store.get(), &AppDataStore::isLoadingChanged);
        m_store->prepareForCurrentUser();
        // The statistics refresh picks up the new count of 30.
        QTRY_COMPARE(m_store->stats().wordCount, 30);
        // Exactly one request, the user document, and the loading flag never changes.
        QCOMPARE(m_firestore->server().requestCount(), before + 1);
        QCOMPARE(loading.count(), 0);
    }

    // ------------------------------------------------------------ notes and statistics

    void createdNotesGoFirstOnce()
    {
        prepareAndKeep(u"u1"_s);
        seedNote(u"u1"_s, u"n1"_s, u"Old"_s, m_clock.addDays(-1));
        m_store->reload();
        QTRY_COMPARE(m_store->notes().size(), 1);
        // The service answers that it made a note whose id is n1, the same id as the listed older
        // note.
        m_firestore->failNext(
            "POST", u"users/u1/notes"_s,
            HttpReply::json(200,
                            QJsonObject{{u"name"_s, u"projects/p/databases/(default)/documents/users/u1/notes/n1"_s}}));
        const RuvedNote created = runTask(m_store->createNote(u"  Fresh words \n"_s));
        QCOMPARE(created.id, u"n1"_s);
        QCOMPARE(created.text, u"Fresh words"_s);
        // The note with the same id replaces the listed one rather than sitting beside it, and the
        // text is trimmed.
        QCOMPARE(m_store->notes(), QList<RuvedNote>{created});

        const RuvedNote second = runTask(m_store->createNote(u"Second"_s));
        QCOMPARE(m_store->notes(), (QList<RuvedNote>{second, created}));
    }

    void blankNotesAndSignedOutNotesAreRefused()
    {
        signIn(u"u1"_s);
        const std::exception_ptr blank = failureOf(m_store->createNote(u" \n\t"_s));
        // Blank text fails before any request.
        QCOMPARE(describe(blank), u"Tavi returned an empty result."_s);
        QCOMPARE(m_firestore->server().requestCount(), 0);
        m_auth->signOut();
        const std::exception_ptr signedOut = failureOf(m_store->createNote(u"Words"_s));
        QCOMPARE(describe(signedOut), u"Sign in to sync Tavi Voviz data."_s);
        // A failed creation adds nothing to the list.
        QCOMPARE(m_store->notes(), QList<RuvedNote>());
    }

    void dictationsCountWholeSecondsPerMonth_data()
    {
        QTest::addColumn<UserStats>("before");
        QTest::addColumn<double>("seconds");
        QTest::addColumn<UserStats>("after");
        // May's figures; the clock is in May 2026, so only rows with another month start over.
        const UserStats may{5, u"2026-05-13"_s, false, u"2026-05"_s, 100};
        // 100 + round(2.5) = 103 and 100 + round(2.4) = 102: whole seconds, a half rounding away
        // from zero.
        QTest::newRow("a half second rounds away from zero")
            << may << 2.5 << UserStats{5, u"2026-05-13"_s, false, u"2026-05"_s, 103};
        QTest::newRow("less than a half rounds down")
            << may << 2.4 << UserStats{5, u"2026-05-13"_s, false, u"2026-05"_s, 102};
        QTest::newRow("a negative duration adds nothing")
            << may << -1.0 << UserStats{5, u"2026-05-13"_s, false, u"2026-05"_s, 100};
        QTest::newRow("an unreadable duration adds nothing")
            << may << std::nan("") << UserStats{5, u"2026-05-13"_s, false, u"2026-05"_s, 100};
        // April's 50000 seconds and the budget flag are dropped: May starts from the 10 seconds
        // recorded.
        QTest::newRow("a new month starts from nothing and clears the budget flag")
            << UserStats{5, u"2026-04-30"_s, true, u"2026-04"_s, 50000} << 10.0
            << UserStats{5, u"2026-04-30"_s, false, u"2026-05"_s, 10};
        // 43190 + 10 = 43200 reaches the budget exactly and sets the flag.
        QTest::newRow("reaching 43200 seconds uses the budget up")
            << UserStats{0, {}, false, u"2026-05"_s, 43190} << 10.0 << UserStats{0, {}, true, u"2026-05"_s, 43200};
        // 100 + 1 = 101 is under the budget, so the flag read from the document is cleared.
        QTest::newRow("a budget flag from the document is replaced while below the budget")
            << UserStats{0, {}, true, u"2026-05"_s, 100} << 1.0 << UserStats{0, {}, false, u"2026-05"_s, 101};
    }
    void dictationsCountWholeSecondsPerMonth()
    {
        QFETCH(UserStats, before);
        QFETCH(double, seconds);
        QFETCH(UserStats, after);
        // The user document mirrors `before` field by field.
        seedUser(u"u1"_s, QJsonObject{{u"wordCount"_s, integer(before.wordCount)},
                                      {u"usageDay"_s, string(before.usageDay)},
                                      {u"overCostBudget"_s, QJsonObject{{u"booleanValue"_s, before.overCostBudget}}},
                                      {u"usageMonth"_s, string(before.usageMonth)},
                                      {u"monthlySeconds"_s, integer(before.monthlySeconds)}});
        // Prepared without a session, so the local result is not overwritten by a refresh.
        runTask(m_store->prepareAccount(u"u1"_s, u"token-u1"_s));
        // Signed out: nothing refreshes the local change away.
        QSignalSpy changed(m_store.get(), &AppDataStore::statsChanged);
        m_store->recordDictation(u"some words"_s, seconds);
        QCOMPARE(m_store->stats(), after);
        // No signal when the figures do not change, as with a negative or NaN duration.
        QCOMPARE(changed.count(), before == after ? 0 : 1);
        // The preparation's three reads only; a dictation sends nothing itself.
        QCOMPARE(m_firestore->server().requestCount(), 3);
    }

    void aDictationRefreshesTheStatisticsFromTheDocument()
    {
        prepareAndKeep(u"u1"_s);
        // The service's figures differ from the local ones, so the refresh shows whether they
        // replace them.
        seedUser(u"u1"_s, {{u"wordCount"_s, integer(40)},
                           {u"usageMonth"_s, string(u"2026-05"_s)},
                           {u"monthlySeconds"_s, integer(500)}});
        m_store->recordDictation(u"words"_s, 3);
        m_store->recordDictation(u"words"_s, 4);
        // 3 + 4 = 7 seconds, counted locally at once from the prepared zero.
        QCOMPARE(m_store->stats().monthlySeconds, 7);
        // The refresh replaces the local count with the document's 500.
        QTRY_COMPARE(m_store->stats(), (UserStats{40, {}, false, u"2026-05"_s, 500}));
        // The preparation's read plus three refresh reads for both dictations together.
        QTRY_COMPARE(requestsTo(u"users/u1"_s), 1 + 3);
    }

    void signingOutStopsTheStatisticsRefresh()
    {
        prepareAndKeep(u"u1"_s);
        // The first refresh read never gets an answer.
        m_firestore->failNext("GET", u"users/u1"_s, HttpReply::stall());
        m_store->recordDictation(u"words"_s, 3);
        QTRY_COMPARE(requestsTo(u"users/u1"_s), 2);
        const int stalled = m_firestore->requestsTo(u"users/u1"_s).last().index;
        m_store->reset();
        m_auth->signOut();
        // The read is abandoned, not just ignored.
        QTRY_VERIFY(!m_firestore->server().connectionOpen(stalled));
        QVERIFY(!m_firestore->server().respond(stalled, HttpReply::json(200, QJsonObject())));
        // The reset's empty statistics stay; no late answer refills them.
        QCOMPARE(m_store->stats(), UserStats());
    }

    // ------------------------------------------------------------ note edits

    void noteEditsChangeTheListFirstAndReportFailures()
    {
        // Failed writes are retried after a millisecond, so the retries are observed.
        replaceStoreRetryingAtOnce();
        RuvedNote a, b;
        QVERIFY(keepShowing(a, &b));

        m_store->updateNote(a, u" \n "_s);
        // An edit that trims to nothing does not change the list.
        QCOMPARE(m_store->notes().first().text, u"Alpha"_s);

        // A failed write is reported on the note alone and sent again until the service
        // takes it; the shared message, which nothing would clear, is left alone.
        QStringList reported;
        connect(m_store.get(), &AppDataStore::noteWriteFailureChanged, this, [&] {
            if (const auto failure = m_store->noteWriteFailure())
                reported.append(failure->message);
        });
        m_firestore->failNext(
            "PATCH", u"users/u1/notes/a"_s,
            HttpReply::json(500, QJsonObject{{u"error"_s, QJsonObject{{u"message"_s, u"Write failed."_s}}}}));
        m_store->updateNote(a, u" Alpha, edited "_s);
        // The list shows the trimmed new text before any answer arrives.
        QCOMPARE(m_store->notes().first().text, u"Alpha, edited"_s);
        QTRY_COMPARE(reported, QStringList{u"Write failed."_s});
        QCOMPARE(m_store->notes().first().text, u"Alpha, edited"_s);
        QTRY_VERIFY(!m_store->hasPendingNoteWrites());
        // The failed write and its retry.
        QCOMPARE(requestsTo(u"users/u1/notes/a"_s), 2);
        QCOMPARE(storedText(u"users/u1/notes/a"_s), std::optional(u"Alpha, edited"_s));
        QCOMPARE(m_store->noteWriteFailure(), std::nullopt);

        m_firestore->failNext("DELETE", u"users/u1/notes/b"_s, HttpReply::json(503, QJsonObject()));
        m_store->deleteNote(b);
        // The deletion shows in the list at once, though its first request fails.
        QCOMPARE(m_store->notes().size(), 1);
        QTRY_COMPARE(reported, (QStringList{u"Write failed."_s, u"Firestore request failed."_s}));
        QCOMPARE(m_store->notes().size(), 1);
        // The retried deletion removes the document.
        QTRY_VERIFY(!m_firestore->fields(u"users/u1/notes/b"_s));
        QTRY_VERIFY(!m_store->hasPendingNoteWrites());
        QCOMPARE(m_store->errorMessage(), std::nullopt);
    }

    void theRetryPauseDoublesUpToAMinute_data()
    {
        QTest::addColumn<int>("failures");
        QTest::addColumn<int>("seconds");
        // The pause starts at two seconds and doubles with each failure: 1 gives 2 s and 3 gives 8
        // s.
        QTest::newRow("after the first failure it is two seconds") << 1 << 2;
        QTest::newRow("each further failure doubles it") << 3 << 8;
        // Six failures would give 64 s; the pause is capped at 60 s.
        QTest::newRow("the sixth would pass a minute and stays at one") << 6 << 60;
        QTest::newRow("a long outage never makes it longer") << 10000 << 60;
    }
    void theRetryPauseDoublesUpToAMinute()
    {
        QFETCH(int, failures);
        QFETCH(int, seconds);
        QCOMPARE(AppDataStore::noteRetryDelay(failures, AppDataStore::kNoteRetryFirst, AppDataStore::kNoteRetryLongest),
                 std::chrono::milliseconds(std::chrono::seconds(seconds)));
    }

    void twoSavesOfOneNoteNeverReachTheServiceOutOfOrder()
    {
        RuvedNote a;
        QVERIFY(keepShowing(a));
        // The first save of "a" is held without an answer.
        m_firestore->failNext("PATCH", u"users/u1/notes/a"_s, HttpReply::stall());

        m_store->updateNote(a, u"One"_s);
        QTRY_COMPARE(requestsTo(u"users/u1/notes/a"_s), 1);
        // "Two" and "Three" are asked for while "One" is still out.
        m_store->updateNote(a, u"Two"_s);
        m_store->updateNote(a, u"Three"_s);
        // Another note is not held up by this one; its write marks when the others were sent.
        const RuvedNote b = seedNote(u"u1"_s, u"b"_s, u"Beta"_s, m_clock);
        m_store->updateNote(b, u"Beta, edited"_s);
        QTRY_COMPARE(storedText(u"users/u1/notes/b"_s), std::optional(u"Beta, edited"_s));
        // Still one request to "a": nothing for "a" went out while its first save was held.
        QCOMPARE(requestsTo(u"users/u1/notes/a"_s), 1);

        // The stalled write lands late; the latest text follows it, once.
        const int stalled = m_firestore->requestsTo(u"users/u1/notes/a"_s).first().index;
        m_firestore->server().respond(stalled, HttpReply::json(200, QJsonObject()));
        QTRY_VERIFY(!m_store->hasPendingNoteWrites());
        // "Two" was never sent; only the latest text follows the held save.
        QCOMPARE(requestsTo(u"users/u1/notes/a"_s), 2);
        QCOMPARE(storedText(u"users/u1/notes/a"_s), std::optional(u"Three"_s));
        QCOMPARE(m_store->notes().first().text, u"Three"_s);
    }

    void aFailedWriteStaysShownUntilThatNotesWriteSucceeds()
    {
        RuvedNote a, b;
        QVERIFY(keepShowing(a, &b));

        m_firestore->failNext("PATCH", u"users/u1/notes/a"_s, HttpReply::json(503, QJsonObject()));
        m_store->updateNote(a, u"Alpha, edited"_s);
        // The failure names note "a" and carries the service's generic message.
        const AppDataStore::NoteWriteFailure failure{u"a"_s, false, u"Firestore request failed."_s};
        QTRY_COMPARE(m_store->noteWriteFailure(), std::optional(failure));
        QVERIFY(m_store->hasPendingNoteWrites());

        // Another note's success says nothing about this one.
        m_store->updateNote(b, u"Beta, edited"_s);
        QTRY_COMPARE(storedText(u"users/u1/notes/b"_s), std::optional(u"Beta, edited"_s));
        // b's success leaves a's failure as it was.
        QCOMPARE(m_store->noteWriteFailure(), std::optional(failure));

        // The next edit of the note does not wait out the pause.
        m_store->updateNote(a, u"Alpha, edited twice"_s);
        // The new edit goes out at once instead of after the retry pause, and its success clears
        // the failure.
        QTRY_COMPARE(m_store->noteWriteFailure(), std::nullopt);
        QCOMPARE(storedText(u"users/u1/notes/a"_s), std::optional(u"Alpha, edited twice"_s));
        QVERIFY(!m_store->hasPendingNoteWrites());
    }

    void aReadShowsTheTextsNotYetWrittenRatherThanOlderOnes()
    {
        RuvedNote a, b;
        QVERIFY(keepShowing(a, &b));
        // Both writes fail once and, with the day-long retry pause, stay pending.
        m_firestore->failNext("PATCH", u"users/u1/notes/a"_s, HttpReply::json(503, QJsonObject()));
        m_firestore->failNext("DELETE", u"users/u1/notes/b"_s, HttpReply::json(503, QJsonObject()));
        m_store->updateNote(a, u"Alpha, edited"_s);
        m_store->deleteNote(b);
        QTRY_COMPARE(requestsTo(u"users/u1/notes/b"_s), 1);
        QTRY_VERIFY(m_store->noteWriteFailure());

        m_store->reload();
        QTRY_VERIFY(!m_store->isLoading());
        // The reload lists the pending edit's text for "a" and hides "b", whose deletion is still
        // pending, though the service still holds both old versions.
        QCOMPARE(m_store->notes(), (QList<RuvedNote>{RuvedNote{u"a"_s, u"Alpha, edited"_s, m_clock}}));
    }

    void aWriteTheServiceRefusesIsNotSentAgain()
    {
        replaceStoreRetryingAtOnce();
        RuvedNote a;
        QVERIFY(keepShowing(a));
        // Deleted on another device: the update's precondition fails.
        m_firestore->removeDocument(u"users/u1/notes/a"_s);
        m_store->updateNote(a, u"Alpha, edited"_s);
        QTRY_VERIFY(!m_store->hasPendingNoteWrites());
        // One request only: this refusal is final.
        QCOMPARE(requestsTo(u"users/u1/notes/a"_s), 1);
        // The failure is still reported after the write is dropped.
        QVERIFY(m_store->noteWriteFailure());
        QCOMPARE(m_store->noteWriteFailure()->noteID, u"a"_s);
    }

    void anEditOfANoteBeingDeletedKeepsItDeleted()
    {
        RuvedNote a;
        QVERIFY(keepShowing(a));
        // The deletion is held while a later edit is asked for.
        m_firestore->failNext("DELETE", u"users/u1/notes/a"_s, HttpReply::stall());
        m_store->deleteNote(a);
        QTRY_COMPARE(requestsTo(u"users/u1/notes/a"_s), 1);
        m_store->updateNote(a, u"Late edit"_s);
        const int stalled = m_firestore->requestsTo(u"users/u1/notes/a"_s).first().index;
        m_firestore->server().respond(stalled, HttpReply::json(200, QJsonObject()));
        QTRY_VERIFY(!m_store->hasPendingNoteWrites());
        // The edit of the deleted note was never sent.
        QCOMPARE(requestsTo(u"users/u1/notes/a"_s), 1);
        QCOMPARE(m_store->notes(), QList<RuvedNote>());
    }

    void retriesStopAtSignOut()
    {
        prepareAndKeep(u"u1"_s);
        const RuvedNote a = seedNote(u"u1"_s, u"a"_s, u"Alpha"_s, m_clock);
        const RuvedNote b = seedNote(u"u1"_s, u"b"_s, u"Beta"_s, m_clock);
        m_store->reload();
        QTRY_COMPARE(m_store->notes().size(), 2);
        m_firestore->failNext("PATCH", u"users/u1/notes/a"_s, HttpReply::json(503, QJsonObject()));
        m_store->updateNote(a, u"Alpha, edited"_s);
        QTRY_VERIFY(m_store->noteWriteFailure());

        // Reset and sign-out drop the pending write and its reported failure.
        m_store->reset();
        m_auth->signOut();
        QVERIFY(!m_store->hasPendingNoteWrites());
        QCOMPARE(m_store->noteWriteFailure(), std::nullopt);

        // Back again: a write of another note goes through, and the old one never went.
        prepare(u"u1"_s);
        m_store->updateNote(b, u"Beta, edited"_s);
        QTRY_COMPARE(storedText(u"users/u1/notes/b"_s), std::optional(u"Beta, edited"_s));
        QCOMPARE(requestsTo(u"users/u1/notes/a"_s), 1);
        // The service still has a's old text, so its dropped write was never sent after sign-in.
        QCOMPARE(storedText(u"users/u1/notes/a"_s), std::optional(u"Alpha"_s));
    }

    // ------------------------------------------------------------ quitting

    void quittingWaitsForNoteAndLibraryWrites()
    {
        RuvedNote a;
        QVERIFY(keepShowing(a));
        // Both are on their way when quitting starts: nothing has run the event loop yet.
        m_store->updateNote(a, u"Last words"_s);
        m_store->addTerm(u"Quit"_s);

        QSignalSpy finishing(m_store.get(), &AppDataStore::finishingWrites);
        // Returns only once the writes are done, since the quit wait here is endless.
        m_store->finishPendingWrites();

        // Listeners are told once that quitting waits for writes.
        QCOMPARE(finishing.count(), 1);
        QCOMPARE(storedText(u"users/u1/notes/a"_s), std::optional(u"Last words"_s));
        QCOMPARE(storedLibrary(u"u1"_s).dictionary, (QStringList{u"zero"_s, u"Quit"_s}));
        // Everything was taken, so nothing is kept on disk.
        QVERIFY(!QFile::exists(journalPath(u"u1"_s)));
    }

    void quittingWaitsForACreationAndTheTextTypedWhileItRan()
    {
        prepareAndKeep(u"u1"_s);
        // The creation is answered after 50 ms with the id n1.
        m_firestore->failNext(
            "POST", u"users/u1/notes"_s,
            HttpReply::json(200,
                            QJsonObject{{u"name"_s, u"projects/p/databases/(default)/documents/users/u1/notes/n1"_s}})
                .after(std::chrono::milliseconds(50)));
        // The service's copy of the note the creation will name, so the following update has a
        // document to write to.
        m_firestore->putDocument(u"users/u1/notes/n1"_s, {{u"text"_s, string(u"Draft"_s)}});
        // As the notes screen does: what was typed during the creation is saved into the new note.
        AppDataStore *store = m_store.get();
        const auto createThenSave = [store]() -> QCoro::Task<> {
            const RuvedNote created = co_await store->createNote(u"Draft"_s);
            store->updateNote(created, u"Draft\nmore"_s);
        };
        // The creation is still running when quitting starts.
        launch(createThenSave(), u"test"_s);

        m_store->finishPendingWrites();

        // The edit made after the creation was answered also went out before quitting ended.
        QCOMPARE(storedText(u"users/u1/notes/n1"_s), std::optional(u"Draft\nmore"_s));
        QVERIFY(!QFile::exists(journalPath(u"u1"_s)));
    }

    void quittingKeepsWhatDidNotGetThroughForTheNextLaunch()
    {
        AppDataStore::Options options = storeOptions();
        // Quitting waits at most 200 ms, shorter than the held library save.
        options.quitWriteWait = std::chrono::milliseconds(200);
        replaceStore(options);
        RuvedNote a, b;
        QVERIFY(keepShowing(a, &b));
        // The service is down for the last try too; the library's save never returns.
        m_firestore->failNext("PATCH", u"users/u1/notes/a"_s, HttpReply::json(503, QJsonObject()), 2);
        m_firestore->failNext("DELETE", u"users/u1/notes/b"_s, HttpReply::json(503, QJsonObject()), 2);
        m_firestore->failNext("PATCH", u"userSettings/u1"_s, HttpReply::stall());
        m_store->updateNote(a, u"Alpha, edited"_s);
        // The failure reported is the latest one, first a's and then b's.
        QTRY_COMPARE(m_store->noteWriteFailure().value_or(AppDataStore::NoteWriteFailure()).noteID, u"a"_s);
        m_store->deleteNote(b);
        QTRY_COMPARE(m_store->noteWriteFailure().value_or(AppDataStore::NoteWriteFailure()).noteID, u"b"_s);
        m_store->addPhrase(u"Kind regards"_s);
        // The preparation's read, the reload's, the edit's read and its save.
        QTRY_COMPARE(requestsTo(u"userSettings/u1"_s), 4);

        m_store->finishPendingWrites();

        // Each write had its last try while quitting.
        QCOMPARE(requestsTo(u"users/u1/notes/a"_s), 2);
        QCOMPARE(requestsTo(u"users/u1/notes/b"_s), 2);
        const QString journal = journalPath(u"u1"_s);
        QVERIFY(QFile::exists(journal));
        // The user bits are masked out because on Unix Qt reports them as the same bits as the
        // owner's; what remains must be exactly owner read and write.
        QCOMPARE(QFile::permissions(journal) & ~(QFile::ReadUser | QFile::WriteUser),
                 QFile::ReadOwner | QFile::WriteOwner);
        QCOMPARE(QFile::permissions(QFileInfo(journal).absolutePath()) &
                     ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
                 QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // The service still has the old text: a's edit was kept, not written.
        QCOMPARE(storedText(u"users/u1/notes/a"_s), std::optional(u"Alpha"_s));

        // The next launch: the service is back, and what was kept is written once the
        // account is prepared.
        m_firestore->server().respond(m_firestore->requestsTo(u"userSettings/u1"_s).last().index,
                                      HttpReply::json(503, QJsonObject()));
        // Another device has written a different dictionary in the meantime.
        m_firestore->putDocument(u"userSettings/u1"_s,
                                 {{u"dictionary"_s, string(FirestoreClient::dictionaryJSON({u"other device"_s}))}});
        m_auth->signOut();
        // A new store over the same journal folder stands for the next launch.
        replaceStore(storeOptions());
        prepare(u"u1"_s);
        QTRY_VERIFY(!QFile::exists(journal));
        QCOMPARE(storedText(u"users/u1/notes/a"_s), std::optional(u"Alpha, edited"_s));
        QVERIFY(!m_firestore->fields(u"users/u1/notes/b"_s));
        // The library is written whole, as the quit's edit would have saved it.
        const FirestoreClient::Library library = storedLibrary(u"u1"_s);
        // The other device's dictionary is replaced by the kept library, which had "zero".
        QCOMPARE(library.dictionary, QStringList{u"zero"_s});
        QCOMPARE(library.phrases.size(), 1);
        QCOMPARE(library.phrases.first().text, u"Kind regards"_s);
        QCOMPARE(m_store->phrases(), library.phrases);
        QCOMPARE(m_store->notes(), (QList<RuvedNote>{RuvedNote{u"a"_s, u"Alpha, edited"_s, m_clock}}));
    }

    void aNoteCreationCutOffByQuittingIsCreatedAtTheNextLaunch()
    {
        AppDataStore::Options options = storeOptions();
        // The quit waits 100 ms while the creation stays held.
        options.quitWriteWait = std::chrono::milliseconds(100);
        replaceStore(options);
        prepareAndKeep(u"u1"_s);
        m_firestore->failNext("POST", u"users/u1/notes"_s, HttpReply::stall());
        launch(
            [](AppDataStore *store) -> QCoro::Task<> { co_await store->createNote(u"Spoken words"_s); }(m_store.get()),
            u"test"_s);
        QTRY_COMPARE(requestsTo(u"users/u1/notes"_s), 1);
        m_store->finishPendingWrites();
        // The cut-off creation was kept on disk.
        QVERIFY(QFile::exists(journalPath(u"u1"_s)));

        m_auth->signOut();
        replaceStore(storeOptions());
        prepare(u"u1"_s);
        QTRY_VERIFY(!QFile::exists(journalPath(u"u1"_s)));
        // After the next launch the kept creation exists as a note.
        QCOMPARE(m_store->notes().size(), 1);
        QCOMPARE(m_store->notes().first().text, u"Spoken words"_s);
    }

    void signingOutDropsTheAccountsJournal()
    {
        AppDataStore::Options options = storeOptions();
        options.quitWriteWait = std::chrono::milliseconds(100);
        replaceStore(options);
        RuvedNote a;
        QVERIFY(keepShowing(a));
        // Both the write's own try and its try while quitting fail.
        m_firestore->failNext("PATCH", u"users/u1/notes/a"_s, HttpReply::json(503, QJsonObject()), 2);
        m_store->updateNote(a, u"Alpha, edited"_s);
        QTRY_VERIFY(m_store->noteWriteFailure());
        m_store->finishPendingWrites();
        QVERIFY(QFile::exists(journalPath(u"u1"_s)));

        m_store->reset();
        m_auth->signOut();
        // Sign-out removes the file of the account that left.
        QVERIFY(!QFile::exists(journalPath(u"u1"_s)));
        replaceStore(storeOptions());
        prepare(u"u1"_s);
        QCOMPARE(storedText(u"users/u1/notes/a"_s), std::optional(u"Alpha"_s));
        // Nothing of the dropped journal was sent at the next sign-in.
        QCOMPARE(m_store->notes().first().text, u"Alpha"_s);
    }

    void anotherAccountsJournalIsNeitherReadNorSent()
    {
        UnsavedWrites writes;
        writes.uid = u"u2"_s;
        writes.notes.append({UnsavedWrites::Kind::update, RuvedNote{u"a"_s, u"Theirs"_s, m_clock}});
        // Written under u2's name, then moved under u1's name.
        QVERIFY(UnsavedWritesJournal::write(m_state->filePath(u"unsaved"_s), writes));
        // A file left under this account's name by the other one.
        QVERIFY(QFile::rename(journalPath(u"u2"_s), journalPath(u"u1"_s)));
        seedNote(u"u1"_s, u"a"_s, u"Mine"_s, m_clock);
        prepareAndKeep(u"u1"_s);
        // The planted file's "Theirs" never replaced u1's text.
        QCOMPARE(m_store->notes().first().text, u"Mine"_s);
        QVERIFY(!m_store->hasPendingNoteWrites());
    }

    void whatTheServiceMayTakeLaterIsSentAgain_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("requests");
        // 409 and 429 get a second try, which succeeds; a 400 is final.
        QTest::newRow("contention is tried again") << 409 << 2;
        QTest::newRow("throttling is tried again") << 429 << 2;
        QTest::newRow("a request refused as malformed is not") << 400 << 1;
    }
    void whatTheServiceMayTakeLaterIsSentAgain()
    {
        QFETCH(int, status);
        QFETCH(int, requests);
        replaceStoreRetryingAtOnce();
        RuvedNote a;
        QVERIFY(keepShowing(a));
        m_firestore->failNext("PATCH", u"users/u1/notes/a"_s, HttpReply::json(status, QJsonObject()));
        m_store->updateNote(a, u"Alpha, edited"_s);
        QTRY_VERIFY(!m_store->hasPendingNoteWrites());
        QCOMPARE(requestsTo(u"users/u1/notes/a"_s), requests);
        // The text reached the service only where a retry happened.
        QCOMPARE(storedText(u"users/u1/notes/a"_s) == u"Alpha, edited"_s, requests == 2);
    }

    void aFailedWriteIsOnDiskAtOnceAndGoneOnceTaken()
    {
        RuvedNote a, b;
        QVERIFY(keepShowing(a, &b));
        // A write that succeeds leaves nothing on disk.
        m_store->updateNote(b, u"Beta, edited"_s);
        QTRY_VERIFY(!m_store->hasPendingNoteWrites());
        // No journal is written for a write that succeeds.
        QVERIFY(!QFile::exists(journalPath(u"u1"_s)));

        m_firestore->failNext("PATCH", u"users/u1/notes/a"_s, HttpReply::json(503, QJsonObject()));
        m_store->updateNote(a, u"Alpha, edited"_s);
        // The failure reaches disk after the short journal delay, not only at quit.
        QTRY_VERIFY(QFile::exists(journalPath(u"u1"_s)));
        const std::optional<UnsavedWrites> kept = UnsavedWritesJournal::read(m_state->filePath(u"unsaved"_s), u"u1"_s);
        QVERIFY(kept);
        QCOMPARE(kept->notes.size(), 1);
        QCOMPARE(kept->notes.first().kind, UnsavedWrites::Kind::update);
        QCOMPARE(kept->notes.first().note.text, u"Alpha, edited"_s);
        // No library edit is pending, so no library is kept.
        QVERIFY(!kept->library);

        // Edited again, it goes out at once and is taken: nothing is left to keep.
        m_store->updateNote(a, u"Alpha, edited twice"_s);
        // Once the edit is taken nothing is pending, and the file is removed.
        QTRY_VERIFY(!QFile::exists(journalPath(u"u1"_s)));
        QCOMPARE(storedText(u"users/u1/notes/a"_s), std::optional(u"Alpha, edited twice"_s));
    }

    void aJournalNotSentYetStaysUnderEveryLaterOne()
    {
        UnsavedWrites earlier;
        earlier.uid = u"u1"_s;
        // An update from an earlier run, planted before this run starts.
        earlier.notes.append({UnsavedWrites::Kind::update, RuvedNote{u"b"_s, u"Beta, from the last run"_s, {}}});
        QVERIFY(UnsavedWritesJournal::write(m_state->filePath(u"unsaved"_s), earlier));
        // Shown by a reload without a preparation of the account, as after a failed one.
        seedUser(u"u1"_s);
        seedLibrary(u"u1"_s, {}, {});
        const RuvedNote a = seedNote(u"u1"_s, u"a"_s, u"Alpha"_s, m_clock);
        signIn(u"u1"_s);
        // A reload alone, with no preparation, so the planted journal is not sent.
        m_store->reload();
        QTRY_COMPARE(m_store->notes().size(), 1);
        m_firestore->failNext("PATCH", u"users/u1/notes/a"_s, HttpReply::json(503, QJsonObject()), 2);
        const auto journaled = [this, &earlier](const QString &text) {
            const std::optional<UnsavedWrites> writes =
                UnsavedWritesJournal::read(m_state->filePath(u"unsaved"_s), u"u1"_s);
            // The earlier entry stays first, and the second entry holds the latest text of "a".
            return writes && writes->notes.size() == 2 && writes->notes.first() == earlier.notes.first() &&
                   writes->notes.last().note.text == text;
        };
        m_store->updateNote(a, u"Alpha, first"_s);
        QTRY_VERIFY(journaled(u"Alpha, first"_s));
        m_store->updateNote(a, u"Alpha, second"_s);
        QTRY_VERIFY(journaled(u"Alpha, second"_s));
    }

    void aNewNoteWhoseCreationFailsIsKeptUntilItIsCreated()
    {
        prepareAndKeep(u"u1"_s);
        m_firestore->failNext("POST", u"users/u1/notes"_s, HttpReply::json(503, QJsonObject()));
        QSignalSpy created(m_store.get(), &AppDataStore::pendingNoteCreated);
        // saveNewNote, unlike createNote, keeps the note when its creation fails.
        const RuvedNote kept = runTask(m_store->saveNewNote(u" Offline words "_s));
        // The note carries a pending id until the service makes it.
        QVERIFY(AppDataStore::isPendingNoteID(kept.id));
        QCOMPARE(kept.text, u"Offline words"_s);
        QCOMPARE(m_store->notes(), QList<RuvedNote>{kept});
        QCOMPARE(m_store->noteWriteFailure(),
                 std::optional(AppDataStore::NoteWriteFailure{kept.id, false, u"Firestore request failed."_s}));
        // The failure is reported on the note, not in the shared message.
        QCOMPARE(m_store->errorMessage(), std::nullopt);
        QVERIFY(m_store->hasPendingNoteWrites());
        QTRY_VERIFY(QFile::exists(journalPath(u"u1"_s)));
        const std::optional<UnsavedWrites> journal =
            UnsavedWritesJournal::read(m_state->filePath(u"unsaved"_s), u"u1"_s);
        QVERIFY(journal);
        QCOMPARE(journal->notes.size(), 1);
        QCOMPARE(journal->notes.first().kind, UnsavedWrites::Kind::create);
        QCOMPARE(journal->notes.first().note.text, u"Offline words"_s);

        // A reload still lists it, newest first.
        seedNote(u"u1"_s, u"older"_s, u"Older"_s, m_clock.addDays(-1));
        m_store->reload();
        QTRY_VERIFY(!m_store->isLoading());
        QCOMPARE(m_store->notes().size(), 2);
        // The kept note stays first in the list, being newer than "older".
        QCOMPARE(m_store->notes().first().id, kept.id);

        // An edit goes into the creation and sends it at once.
        m_store->updateNote(kept, u"Offline words, and more"_s);
        QTRY_COMPARE(created.count(), 1);
        // The signal carries the pending id, then the id the service gave.
        const QString id = created.first().at(1).toString();
        QCOMPARE(created.first().at(0).toString(), kept.id);
        QCOMPARE(m_store->createdNoteID(kept.id), std::optional(id));
        QCOMPARE(storedText(u"users/u1/notes/"_s + id), std::optional(u"Offline words, and more"_s));
        // The list now names the note by the service's id.
        QCOMPARE(m_store->notes().first().id, id);
        QCOMPARE(m_store->notes().first().text, u"Offline words, and more"_s);
        QCOMPARE(m_store->noteWriteFailure(), std::nullopt);
        QTRY_VERIFY(!QFile::exists(journalPath(u"u1"_s)));

        // From now on it is that note, whichever id an edit names: never created again.
        m_store->updateNote(kept, u"Third version"_s);
        QTRY_COMPARE(storedText(u"users/u1/notes/"_s + id), std::optional(u"Third version"_s));
        QTRY_VERIFY(!m_store->hasPendingNoteWrites());
        const auto posts = m_firestore->requestsTo(u"users/u1/notes"_s);
        // Two creations in all: the failed one and the one that made the note.
        QCOMPARE(std::count_if(posts.cbegin(), posts.cend(), [](const auto &r) { return r.method == "POST"; }), 2);
        QCOMPARE(m_store->notes().size(), 2);
    }

    void aKeptNewNoteDeletedBeforeItsCreationIsNeverCreated()
    {
        prepareAndKeep(u"u1"_s);
        m_firestore->failNext("POST", u"users/u1/notes"_s, HttpReply::json(503, QJsonObject()));
        const RuvedNote kept = runTask(m_store->saveNewNote(u"Second thoughts"_s));
        // Deleting a note that was never created sends no request.
        m_store->deleteNote(kept);
        QTRY_VERIFY(!m_store->hasPendingNoteWrites());
        QCOMPARE(m_store->notes(), QList<RuvedNote>());
        QCOMPARE(m_store->noteWriteFailure(), std::nullopt);
        QCOMPARE(requestsTo(u"users/u1/notes"_s), 2); // the preparation's listing and the one creation
        QTRY_VERIFY(!QFile::exists(journalPath(u"u1"_s)));
    }

    void aKeptNoteAReloadListedBeforeItsCreationWasAnsweredIsListedOnce()
    {
        prepareAndKeep(u"u1"_s);
        m_firestore->failNext("POST", u"users/u1/notes"_s, HttpReply::json(503, QJsonObject()));
        const RuvedNote kept = runTask(m_store->saveNewNote(u"Offline words"_s));
        m_firestore->failNext("POST", u"users/u1/notes"_s, HttpReply::stall());
        m_store->updateNote(kept, u"Offline words, and more"_s);
        // The preparation's listing, the failed creation and the held one.
        QTRY_COMPARE(requestsTo(u"users/u1/notes"_s), 3);

        // The service made the note, and a reload lists it before the creation's answer is in.
        seedNote(u"u1"_s, u"x"_s, u"Offline words, and more"_s, m_clock);
        m_store->reload();
        QTRY_VERIFY(!m_store->isLoading());
        // The reload lists both the service's "x" and the kept note.
        QCOMPARE(m_store->notes().size(), 2);
        answerHeldCreation(u"u1"_s, u"x"_s);
        QTRY_COMPARE(m_store->createdNoteID(kept.id), std::optional(u"x"_s));
        // Once the answer names "x", the two entries merge into one.
        QCOMPARE(m_store->notes().size(), 1);
        QCOMPARE(m_store->notes().first().id, u"x"_s);
        QCOMPARE(m_store->notes().first().text, u"Offline words, and more"_s);
    }

    void aKeptNoteCreatedWithAnEditStillToSendIsJournaledAsThatNote()
    {
        prepareAndKeep(u"u1"_s);
        m_firestore->failNext("POST", u"users/u1/notes"_s, HttpReply::json(503, QJsonObject()));
        const RuvedNote kept = runTask(m_store->saveNewNote(u"First"_s));
        m_firestore->failNext("POST", u"users/u1/notes"_s, HttpReply::stall());
        // The update that follows the creation will also be held.
        m_firestore->failNext("PATCH", u"users/u1/notes/x"_s, HttpReply::stall());
        m_store->updateNote(kept, u"Second"_s);
        QTRY_COMPARE(requestsTo(u"users/u1/notes"_s), 3);
        // Asked for while the creation is still out.
        m_store->updateNote(kept, u"Third"_s);
        const auto journaledAs = [this](UnsavedWrites::Kind kind, const QString &id) {
            const std::optional<UnsavedWrites> journal =
                UnsavedWritesJournal::read(m_state->filePath(u"unsaved"_s), u"u1"_s);
            return journal && journal->notes.size() == 1 && journal->notes.first().kind == kind &&
                   journal->notes.first().note.id == id && journal->notes.first().note.text == u"Third"_s;
        };
        // Still a creation with no id, now carrying "Third".
        QTRY_VERIFY(journaledAs(UnsavedWrites::Kind::create, QString()));
        answerHeldCreation(u"u1"_s, u"x"_s);
        QTRY_COMPARE(requestsTo(u"users/u1/notes/x"_s), 1);

        // Created: a crash from now on must not create it a second time.
        QTRY_VERIFY(journaledAs(UnsavedWrites::Kind::update, u"x"_s));
    }

    void anEditOrDeletionNamingAKeptNoteAfterItsCreationShowsInTheList()
    {
        prepareAndKeep(u"u1"_s);
        m_firestore->failNext("POST", u"users/u1/notes"_s, HttpReply::json(503, QJsonObject()));
        const RuvedNote kept = runTask(m_store->saveNewNote(u"Offline words"_s));
        // This edit sends the creation, which succeeds.
        m_store->updateNote(kept, u"Offline words, sent"_s);
        QTRY_VERIFY(m_store->createdNoteID(kept.id));
        QTRY_VERIFY(!m_store->hasPendingNoteWrites());
        const QString id = *m_store->createdNoteID(kept.id);

        // Named as it was when the edit began, as a draft saved late still names it.
        m_store->updateNote(kept, u"Edited after"_s);
        QCOMPARE(m_store->notes().size(), 1);
        QCOMPARE(m_store->notes().first().text, u"Edited after"_s);
        QTRY_COMPARE(storedText(u"users/u1/notes/"_s + id), std::optional(u"Edited after"_s));

        // Deleting by the pending id removes the created note from the list and the service.
        m_store->deleteNote(kept);
        QCOMPARE(m_store->notes(), QList<RuvedNote>());
        QTRY_VERIFY(!m_firestore->fields(u"users/u1/notes/"_s + id));
    }

    void aCreationRefusedForGoodIsNotKept()
    {
        prepareAndKeep(u"u1"_s);
        m_firestore->failNext(
            "POST", u"users/u1/notes"_s,
            HttpReply::json(400, QJsonObject{{u"error"_s, QJsonObject{{u"message"_s, u"Too big."_s}}}}));
        // A 400 is final: the service's message is thrown, and no note is kept or listed.
        QCOMPARE(describe(failureOf(m_store->saveNewNote(u"Words"_s))), u"Too big."_s);
        QCOMPARE(m_store->notes(), QList<RuvedNote>());
        QVERIFY(!m_store->hasPendingNoteWrites());
    }

    void theDictatedNoteKeepsItsRoadAndIsNeverKept()
    {
        prepareAndKeep(u"u1"_s);
        m_firestore->failNext("POST", u"users/u1/notes"_s, HttpReply::json(503, QJsonObject()));
        // createNote throws on a 503 and keeps nothing.
        QVERIFY(failureOf(m_store->createNote(u"Dictated"_s)));
        QCOMPARE(m_store->notes(), QList<RuvedNote>());
        QVERIFY(!m_store->hasPendingNoteWrites());
    }

    void writesOfAnAccountThatSignedOutAreNeverJournaledUnderTheNext()
    {
        AppDataStore::Options options = storeOptions();
        // The quit waits 100 ms.
        options.quitWriteWait = std::chrono::milliseconds(100);
        replaceStore(options);
        prepareAndKeep(u"u1"_s);
        m_firestore->failNext("POST", u"users/u1/notes"_s, HttpReply::stall());
        bool creationFailed = false;
        launch(
            [](AppDataStore *store, bool *failed) -> QCoro::Task<> {
                try {
                    co_await store->saveNewNote(u"A's words"_s);
                } catch (...) {
                    *failed = true;
                }
            }(m_store.get(), &creationFailed),
            u"test"_s);
        const int stalledTerm = addTermWhileItsReadStalls(u"A's term"_s);
        QVERIFY(stalledTerm >= 0);
        // The preparation's listing and the held creation.
        QTRY_COMPARE(requestsTo(u"users/u1/notes"_s), 2);

        m_store->reset();
        m_auth->signOut();
        seedUser(u"u2"_s);
        seedLibrary(u"u2"_s, {}, {u"two"_s});
        // u2 is prepared while u1's creation and term edit are still held.
        prepare(u"u2"_s);
        m_store->finishPendingWrites();
        // Quitting journals nothing of u1's, neither under u2 nor under u1.
        QVERIFY(!QFile::exists(journalPath(u"u2"_s)));
        QVERIFY(!QFile::exists(journalPath(u"u1"_s)));

        // Its answer, when it comes, keeps nothing either.
        const auto posts = m_firestore->requestsTo(u"users/u1/notes"_s);
        // The held creation finally fails; it adds no pending write or note for u2.
        m_firestore->server().respond(posts.last().index, HttpReply::json(503, QJsonObject()));
        QTRY_VERIFY(creationFailed);
        QVERIFY(!m_store->hasPendingNoteWrites());
        QCOMPARE(m_store->notes(), QList<RuvedNote>());
    }

    void aJournalEntryNotTakenStaysOnDiskAndItsLibraryGoesOnce()
    {
        seedUser(u"u1"_s);
        seedLibrary(u"u1"_s, {}, {u"zero"_s});
        seedNote(u"u1"_s, u"a"_s, u"Alpha"_s, m_clock);
        UnsavedWrites writes;
        writes.uid = u"u1"_s;
        // A planted journal with an update and a library, written before the store starts.
        writes.notes.append({UnsavedWrites::Kind::update, RuvedNote{u"a"_s, u"Alpha, kept"_s, {}}});
        writes.library = UnsavedWrites::Library{{}, {u"Old list"_s}};
        QVERIFY(UnsavedWritesJournal::write(m_state->filePath(u"unsaved"_s), writes));
        // Both the note write and the library save fail once.
        m_firestore->failNext("PATCH", u"users/u1/notes/a"_s, HttpReply::json(503, QJsonObject()));
        m_firestore->failNext("PATCH", u"userSettings/u1"_s, HttpReply::json(503, QJsonObject()));

        // A launch that restores the session: the user is known before it is published.
        m_auth->setStoredUID(u"u1"_s);
        runTask(m_store->prepareAccount(u"u1"_s, u"token-u1"_s));
        // Preparing alone sends nothing from the journal; sending starts when the session is
        // published.
        QVERIFY(!m_store->hasPendingNoteWrites());
        signIn(u"u1"_s);
        // The library save's failure goes to the shared message, the note's to the note.
        QTRY_COMPARE(m_store->errorMessage(), std::optional(u"Firestore request failed."_s));
        QTRY_COMPARE(m_store->noteWriteFailure().value_or(AppDataStore::NoteWriteFailure()).noteID, u"a"_s);
        const std::optional<UnsavedWrites> left = UnsavedWritesJournal::read(m_state->filePath(u"unsaved"_s), u"u1"_s);
        QVERIFY(left);
        QCOMPARE(left->notes.size(), 1);
        QCOMPARE(left->notes.first().note.text, u"Alpha, kept"_s);
        // The library was tried once and is no longer kept; the note stays.
        QVERIFY(!left->library);

        // The next launch sends the note again; the library is not written a second time.
        m_auth->signOut();
        replaceStore(storeOptions());
        runTask(m_store->prepareAccount(u"u1"_s, u"token-u1"_s));
        signIn(u"u1"_s);
        QTRY_VERIFY(!QFile::exists(journalPath(u"u1"_s)));
        QCOMPARE(storedText(u"users/u1/notes/a"_s), std::optional(u"Alpha, kept"_s));
        // The library was not written again, so the service keeps "zero".
        QCOMPARE(storedLibrary(u"u1"_s).dictionary, QStringList{u"zero"_s});
        const auto settings = m_firestore->requestsTo(u"userSettings/u1"_s);
        // One library save in the whole test: the failed one from the first launch.
        QCOMPARE(std::count_if(settings.cbegin(), settings.cend(), [](const auto &r) { return r.method == "PATCH"; }),
                 1);
    }

    void aDamagedCreationTimeInTheJournalIsLeftOut_data()
    {
        QTest::addColumn<QByteArray>("createdAt");
        QTest::addColumn<QDateTime>("read");
        // Values the JSON parser reads as doubles but creationTime() rejects; the last row shows
        // an accepted value.
        QTest::newRow("a time far past any date") << QByteArray("1e300") << QDateTime();
        QTest::newRow("a time far before any date") << QByteArray("-1e300") << QDateTime();
        QTest::newRow("a part of a millisecond") << QByteArray("1747224000000.5") << QDateTime();
        QTest::newRow("a time past the year 9999") << QByteArray("1e15") << QDateTime();
        QTest::newRow("a time in range") << QByteArray("1747224000000")
                                         << QDateTime::fromMSecsSinceEpoch(1747224000000);
    }
    void aDamagedCreationTimeInTheJournalIsLeftOut()
    {
        QFETCH(QByteArray, createdAt);
        QFETCH(QDateTime, read);
        QVERIFY(QDir().mkpath(m_state->filePath(u"unsaved"_s)));
        QFile file(journalPath(u"u1"_s));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Raw text instead of write(), to plant values that write() would not produce.
        file.write(R"({"uid":"u1","notes":[{"kind":"update","id":"a","text":"Kept","createdAt":)" + createdAt + "}]}");
        file.close();
        const std::optional<UnsavedWrites> writes =
            UnsavedWritesJournal::read(m_state->filePath(u"unsaved"_s), u"u1"_s);
        QVERIFY(writes);
        QCOMPARE(writes->notes.size(), 1);
        QCOMPARE(writes->notes.first().note.text, u"Kept"_s);
        // A rejected time leaves the note with an invalid creation time; the note itself is still
        // read.
        QCOMPARE(writes->notes.first().note.createdAt, read);
    }

    // ------------------------------------------------------------ library edits

    void addedPhrasesFollowTheLargestSortOrder_data()
    {
        QTest::addColumn<QList<TaviPhrase>>("stored");
        QTest::addColumn<qint64>("sortOrder");
        QTest::newRow("the first phrase gets 0") << QList<TaviPhrase>() << qint64(0);
        // The largest sort order is 7, so the new phrase gets 8, whatever the order in the list.
        QTest::newRow("after sort orders 2 and 7 comes 8")
            << QList<TaviPhrase>{phrase(u"A"_s, 7), phrase(u"B"_s, 2)} << qint64(8);
        // A single sort order of -5 gives -5 + 1 = -4.
        QTest::newRow("after a negative sort order comes the next one")
            << QList<TaviPhrase>{phrase(u"A"_s, -5)} << qint64(-4);
    }
    void addedPhrasesFollowTheLargestSortOrder()
    {
        QFETCH(QList<TaviPhrase>, stored);
        QFETCH(qint64, sortOrder);
        seedLibrary(u"u1"_s, stored, {u"Qt"_s});
        signIn(u"u1"_s);
        // The text is trimmed before it is saved.
        m_store->addPhrase(u"  Kind regards \n"_s);
        QTRY_COMPARE(m_store->phrases().size(), stored.size() + 1);
        const TaviPhrase added = m_store->phrases().last();
        QCOMPARE(added.text, u"Kind regards"_s);
        QCOMPARE(added.sortOrder, sortOrder);
        QCOMPARE(added.useCount, 0);
        QCOMPARE(added.lastUsedAt, 0.0);
        // The creation time is in seconds since the epoch, as a double.
        QCOMPARE(added.createdAt, m_clock.toMSecsSinceEpoch() / 1000.0);
        // The id is an uppercase UUID without braces.
        QVERIFY(QUuid::fromString(added.id).toString(QUuid::WithoutBraces).toUpper() == added.id);
        QCOMPARE(storedLibrary(u"u1"_s).phrases.size(), stored.size() + 1);
        QCOMPARE(m_store->dictionary(), QStringList{u"Qt"_s});
        // The shortcuts beside the library are left alone.
        QVERIFY(firestoreMap(u"mac", *m_firestore->fields(u"userSettings/u1"_s)));
    }

    void deletingAPhraseRenumbersTheRest()
    {
        seedLibrary(u"u1"_s, {phrase(u"A"_s, 0), phrase(u"B"_s, 5), phrase(u"C"_s, 9)}, {});
        signIn(u"u1"_s);
        // Matched by id: the passed sort order of 123 plays no part.
        m_store->deletePhrase(phrase(u"B"_s, 123));
        QTRY_COMPARE(m_store->phrases().size(), 2);
        // The remaining phrases are renumbered 0 and 1.
        const QList<TaviPhrase> expected{phrase(u"A"_s, 0), phrase(u"C"_s, 1)};
        QCOMPARE(m_store->phrases(), expected);
        QCOMPARE(storedLibrary(u"u1"_s).phrases, expected);
    }

    void termEditsMergeStoredAndPublishedTerms()
    {
        seedUser(u"u1"_s);
        seedLibrary(u"u1"_s, {}, {u" alpha "_s, u"Beta"_s});
        prepare(u"u1"_s);
        QCOMPARE(m_store->dictionary(), (QStringList{u" alpha "_s, u"Beta"_s}));
        // The service's dictionary changed after the store published its own.
        seedLibrary(u"u1"_s, {}, {u"Alpha"_s, u"foo"_s});

        m_store->addTerm(u"  Foo "_s);
        // The fresh read {Alpha, foo} comes first, and the published "Beta" is appended. " alpha "
        // matches "Alpha" and "  Foo " matches "foo", ignoring case and outer spaces, so nothing
        // is added.
        QTRY_COMPARE(m_store->dictionary(), (QStringList{u"Alpha"_s, u"foo"_s, u"Beta"_s}));
        // Nothing changed, so no save followed the read.
        QCOMPARE(m_firestore->requestsTo(u"userSettings/u1"_s).last().method, "GET");

        m_store->addTerm(u"Gamma"_s);
        QTRY_COMPARE(m_store->dictionary(), (QStringList{u"Alpha"_s, u"foo"_s, u"Beta"_s, u"Gamma"_s}));
        QCOMPARE(storedLibrary(u"u1"_s).dictionary, m_store->dictionary());

        seedLibrary(u"u1"_s, {}, {u"foo"_s, u"Foo"_s, u"Beta"_s});
        m_store->deleteTerm(u"FOO"_s);
        // Every case variant of "foo" is removed from the read {foo, Foo, Beta}, leaving Beta;
        // then Alpha and Gamma are added from the published list.
        QTRY_COMPARE(m_store->dictionary(), (QStringList{u"Beta"_s, u"Alpha"_s, u"Gamma"_s}));
        QCOMPARE(storedLibrary(u"u1"_s).dictionary, m_store->dictionary());

        seedLibrary(u"u1"_s, {}, {u"Beta"_s});
        // A plain refresh takes the service's list as it is, without merging.
        m_store->refreshLibrary();
        QTRY_COMPARE(m_store->dictionary(), QStringList{u"Beta"_s});
    }

    void quickLibraryEditsAllSurvive()
    {
        seedLibrary(u"u1"_s, {}, {});
        signIn(u"u1"_s);
        m_store->addPhrase(u"One"_s);
        m_store->addPhrase(u"Two"_s);
        m_store->addTerm(u"Three"_s);
        m_store->addTerm(u"Four"_s);
        // All four edits survive because each edit builds on the one before.
        QTRY_COMPARE(m_store->dictionary(), (QStringList{u"Three"_s, u"Four"_s}));
        const FirestoreClient::Library stored = storedLibrary(u"u1"_s);
        QCOMPARE(stored.phrases.size(), 2);
        QCOMPARE(stored.phrases[0].text, u"One"_s);
        QCOMPARE(stored.phrases[1].text, u"Two"_s);
        // The second phrase's sort order follows the first's 0.
        QCOMPARE(stored.phrases[1].sortOrder, 1);
        QCOMPARE(stored.dictionary, (QStringList{u"Three"_s, u"Four"_s}));
        QCOMPARE(m_store->phrases(), stored.phrases);
    }

    void failedLibraryReadsAndSavesChangeNothing()
    {
        seedUser(u"u1"_s);
        seedLibrary(u"u1"_s, {phrase(u"A"_s, 0)}, {u"Qt"_s});
        prepare(u"u1"_s);
        // The read the edit starts with fails, so the term is never added.
        m_firestore->failNext("GET", u"userSettings/u1"_s, HttpReply::json(500, QJsonObject()));
        m_store->addTerm(u"Never"_s);
        QTRY_COMPARE(m_store->errorMessage(), std::optional(u"Firestore request failed."_s));
        // Now the read succeeds but the save is refused.
        m_firestore->failNext("PATCH", u"userSettings/u1"_s,
                              HttpReply::json(403, QJsonObject{{u"error"_s, QJsonObject{{u"message"_s, u"No."_s}}}}));
        m_store->addPhrase(u"Never"_s);
        QTRY_COMPARE(m_store->errorMessage(), std::optional(u"No."_s));
        QCOMPARE(m_store->dictionary(), QStringList{u"Qt"_s});
        QCOMPARE(m_store->phrases(), QList<TaviPhrase>{phrase(u"A"_s, 0)});
        // The service still holds the library from before both edits.
        QCOMPARE(storedLibrary(u"u1"_s).dictionary, QStringList{u"Qt"_s});
    }

    void anEditWhileSignedOutSaysSo()
    {
        m_store->addTerm(u"Qt"_s);
        QTRY_COMPARE(m_store->errorMessage(), std::optional(u"Sign in to sync Tavi Voviz data."_s));
        // Nothing is sent while signed out.
        QCOMPARE(m_firestore->server().requestCount(), 0);
    }

    // ------------------------------------------------------------ accounts

    void resetEmptiesTheStore()
    {
        prepareAndKeep(u"u1"_s);
        // A dictation's local change is cleared by the reset too.
        m_store->recordDictation(u"x"_s, 5);
        m_store->reset();
        QCOMPARE(m_store->notes(), QList<RuvedNote>());
        QCOMPARE(m_store->phrases(), QList<TaviPhrase>());
        QCOMPARE(m_store->dictionary(), QStringList());
        QCOMPARE(m_store->stats(), UserStats());
        QCOMPARE(m_store->errorMessage(), std::nullopt);
        QCOMPARE(m_store->preparedUID(), std::nullopt);
    }

    void anEditOfTheOldAccountNeverReachesTheNewOne()
    {
        prepareAndKeep(u"u1"_s);
        seedLibrary(u"u1"_s, {}, {u"zero"_s});
        const int stalled = addTermWhileItsReadStalls(u"Secret"_s);
        QVERIFY(stalled >= 0);

        // Sign-out, then another user, while the old edit waits for its read.
        m_store->reset();
        m_auth->signOut();
        seedUser(u"u2"_s);
        seedLibrary(u"u2"_s, {}, {u"two"_s});
        prepare(u"u2"_s);
        // The old edit's read is answered only after u2 is prepared.
        m_firestore->server().respond(stalled, HttpReply::json(200, QJsonObject()));
        // Edits run one after another, so once this one is saved the old one has ended.
        m_store->addTerm(u"Mine"_s);
        QTRY_COMPARE(m_store->dictionary(), (QStringList{u"two"_s, u"Mine"_s}));

        QCOMPARE(storedLibrary(u"u2"_s).dictionary, (QStringList{u"two"_s, u"Mine"_s}));
        // u1's library never got "Secret", and "Secret" never reached u2.
        QCOMPARE(storedLibrary(u"u1"_s).dictionary, QStringList{u"zero"_s});
        QCOMPARE(m_store->errorMessage(), std::nullopt);
    }

    void anEditAskedBeforeSignOutIsDroppedWhenTheSameUserReturns()
    {
        prepareAndKeep(u"u1"_s);
        const int stalled = addTermWhileItsReadStalls(u"Before"_s);
        QVERIFY(stalled >= 0);

        m_store->reset();
        m_auth->signOut();
        // The same user, prepared again after sign-out.
        prepare(u"u1"_s);
        m_firestore->server().respond(stalled, HttpReply::json(200, QJsonObject()));
        m_store->addTerm(u"After"_s);
        // The edit asked for before sign-out is not saved after the read it waited for is
        // answered.
        QTRY_COMPARE(m_store->dictionary(), (QStringList{u"zero"_s, u"After"_s}));
        QCOMPARE(storedLibrary(u"u1"_s).dictionary, (QStringList{u"zero"_s, u"After"_s}));
    }

    void aSwitchWithoutSignOutKeepsTheOldTermsOutOfTheNewAccount()
    {
        prepareAndKeep(u"u1"_s);
        seedUser(u"u2"_s);
        seedLibrary(u"u2"_s, {}, {u"two"_s});
        // The session completion prepares the new account before it publishes it.
        runTask(m_store->prepareAccount(u"u2"_s, u"token-u2"_s));
        signIn(u"u2"_s);
        m_store->addTerm(u"Mine"_s);
        // u2's library gets the term, on top of its own stored list.
        QTRY_COMPARE(storedLibrary(u"u2"_s).dictionary, (QStringList{u"two"_s, u"Mine"_s}));
    }

    void aReloadAfterASwitchWithoutSignOutPublishesTheNewAccount()
    {
        prepareAndKeep(u"u1"_s);
        seedUser(u"u2"_s, {{u"wordCount"_s, integer(2)}});
        seedLibrary(u"u2"_s, {}, {u"two"_s});
        seedNote(u"u2"_s, u"n2"_s, u"Theirs"_s, m_clock);
        signIn(u"u2"_s);
        // The current user differs from the prepared one, so this is a full load.
        m_store->prepareForCurrentUser();
        QTRY_VERIFY(!m_store->isLoading());
        QCOMPARE(m_store->notes().size(), 1);
        QCOMPARE(m_store->dictionary(), QStringList{u"two"_s});
        QCOMPARE(m_store->stats().wordCount, 2);
        QCOMPARE(m_store->errorMessage(), std::nullopt);
    }

    void aFailedReloadAfterASwitchKeepsNothingOfTheOldAccount()
    {
        prepareAndKeep(u"u1"_s);
        seedUser(u"u2"_s);
        seedNote(u"u2"_s, u"n2"_s, u"Theirs"_s, m_clock);
        m_firestore->failNext("GET", u"userSettings/u2"_s, HttpReply::json(500, QJsonObject()));
        signIn(u"u2"_s);
        m_store->reload();
        QTRY_VERIFY(!m_store->isLoading());
        QCOMPARE(m_store->errorMessage(), std::optional(u"Firestore request failed."_s));
        // The notes read succeeded and is shown; the failed library leaves an empty dictionary,
        // not u1's.
        QCOMPARE(m_store->notes().size(), 1);
        QCOMPARE(m_store->dictionary(), QStringList());

        seedLibrary(u"u2"_s, {}, {u"two"_s});
        m_store->addTerm(u"Mine"_s);
        // The edit reads u2's library fresh, so "zero" from u1 never joins it.
        QTRY_COMPARE(storedLibrary(u"u2"_s).dictionary, (QStringList{u"two"_s, u"Mine"_s}));
    }

    void statisticsOfANewAccountNeverStandBesideTheOldAccountsLists()
    {
        prepareAndKeep(u"u1"_s);
        seedUser(u"u2"_s, {{u"wordCount"_s, integer(2)}});
        signIn(u"u2"_s);
        m_store->recordDictation(u"words"_s, 1);
        // The refresh shows u2's statistics without u1's lists beside them.
        QTRY_COMPARE(m_store->stats().wordCount, 2);
        QCOMPARE(m_store->dictionary(), QStringList());
        QCOMPARE(m_store->notes(), QList<RuvedNote>());
    }

    void aReloadThatFinishesAfterSignOutPublishesNothing()
    {
        prepareAndKeep(u"u1"_s);
        seedNote(u"u1"_s, u"n1"_s, u"Private"_s, m_clock);
        m_firestore->failNext("GET", u"users/u1/notes"_s, HttpReply::stall());
        m_store->reload();
        // The preparation's notes read and the reload's held one.
        QTRY_COMPARE(requestsTo(u"users/u1/notes"_s), 2);
        m_store->reset();
        m_auth->signOut();
        // The reset cancels the reads; the reload ends and lets go of the loading flag.
        QTRY_VERIFY(!m_store->isLoading());
        QCOMPARE(m_store->notes(), QList<RuvedNote>());
        QCOMPARE(m_store->dictionary(), QStringList());
        // Nothing from u1's reload is published after the reset.
        QCOMPARE(m_store->errorMessage(), std::nullopt);
    }

private:
    // Signed in as `uid`, prepared, with one note-free account holding the term "zero".
    void prepareAndKeep(const QString &uid)
    {
        // The default user document and a library with only "zero", prepared and signed in.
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
        // The preparation's library read and the edit's held read.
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
        // Only the note count is waited for.
        return QTest::qWaitFor([&] { return m_store->notes().size() == shown; });
    }
};

// QTEST_GUILESS_MAIN gives the test a non-GUI application and event loop, which the network
// requests and timers need.
QTEST_GUILESS_MAIN(AppDataStoreTest)
#include "tst_app_data_store.moc"
