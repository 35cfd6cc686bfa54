// Every document operation against the document database's own emulator and against
// the loopback fake; the failures only the fake can produce against the fake alone.
#include "Tavi_Ruved/account/store/AppDataStore.h"
#include "Tavi_Ruved/account/store/FirestoreClient.h"
#include "Tavi_Ruved/account/store/FirestoreClientError.h"
#include "Tavi_Ruved/account/store/FirestoreFields.h"
#include "Tavi_Ruved/account/store/FirestoreValue.h"
#include "Tavi_Ruved/services/fake/FakeAuthManager.h"
#include "testing/CoroTest.h"
#include "testing/firestore/FirestoreEmulator.h"
#include "testing/firestore/LoopbackFirestore.h"

#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <csignal>

using namespace Qt::StringLiterals;
using namespace tavi;
using tavi::testing::FirestoreEmulator;
using tavi::testing::HttpReply;
using tavi::testing::LoopbackFirestore;
using tavi::testing::runTask;

// Which server a data row runs against: the document database's emulator, or the loopback fake,
// which can also be told to fail a chosen request.
enum class Peer { emulator, fake };
// Registered with Qt's meta-type system so a Peer can be a QTest data column and be read back with
// QFETCH.
Q_DECLARE_METATYPE(Peer)
// How the account of a next run becomes the signed-in one: signed in afresh (prepared,
// then published), or restored from the keyring (the user known before the session is
// prepared and published), with the keyring read before or after the store is made.
enum class Launch { signIn, restore, restoreKnownEarly };
// Registered like Peer so the launch kinds can be rows of the next-run test's data.
Q_DECLARE_METATYPE(Launch)

namespace {

// Runs an operation that must fail and hands back what it threw.
template<typename T>
FirestoreClientError failure(QCoro::Task<T> task)
{
    // runTask drives the coroutine to its end and rethrows what it threw; only a
    // FirestoreClientError is caught, so any other exception still fails the test as it is.
    try {
        runTask(std::move(task));
    } catch (const FirestoreClientError &error) {
        return error;
    }
    // Reaching here means the task finished normally, which a caller of this helper counts as a
    // failure.
    throw std::runtime_error("the operation did not fail with a FirestoreClientError");
}

// The `page`th page of a listing: one note "n<page>" holding `text` (its id when empty),
// naming a next page when there is `more`.
HttpReply notesPage(int page, const QString &text, bool more)
{
    // Page 3 gives id n3, so each page's single note has an id no other page uses.
    const QString id = u"n"_s + QString::number(page);
    const QString name = u"projects/p/databases/(default)/documents/users/u/notes/"_s + id;
    const QJsonObject document{
        {u"name"_s, name},
        {u"fields"_s, QJsonObject{{u"text"_s, QJsonObject{{u"stringValue"_s, text.isEmpty() ? id : text}}}}}};
    QJsonObject answer{{u"documents"_s, QJsonArray{document}}};
    // Only a page with more names a next page token; leaving it out is what ends the client's
    // paging.
    if (more)
        answer.insert(u"nextPageToken"_s, QString(u"token-"_s + id));
    return HttpReply::json(200, answer);
}

QJsonObject fields(const QJsonObject &document)
{
    // A document without fields yields an empty object, since QJsonValue::toObject returns one for
    // a missing value.
    return document.value("fields"_L1).toObject();
}

} // namespace

// A run of the app's store over a journal folder, signed in as it is at launch.
struct NextRun {
    // The store is built in the member initializer list; auth is declared before store, so it
    // already exists when the lambda runs and when its address is passed. Only for
    // restoreKnownEarly does the lambda set the stored user before AppDataStore's constructor
    // runs.
    NextRun(FirestoreClient *client, const QString &journal, Launch launch, const QString &uid)
        : store(client, &auth, [&] {
              if (launch == Launch::restoreKnownEarly)
                  auth.setStoredUID(uid);
              AppDataStore::Options options;
              options.journalDirectory = journal;
              return options;
          }())
    {
        // For a plain restore the stored user is set after the store exists, so the store learns
        // of it only after it was made.
        if (launch == Launch::restore)
            auth.setStoredUID(uid);
    }
    // Must stay declared above store: members are built in declaration order, and the store's
    // constructor receives &auth.
    FakeAuthManager auth;
    AppDataStore store;
};

class TestFirestoreClient : public QObject {
    Q_OBJECT

    std::unique_ptr<NextRun> m_nextRun;

    // The next run of the app for `uid`: once its account is prepared and published,
    // what the journal held is sent. Returns the one note it created.
    RuvedNote startNextRun(Launch launch, FirestoreClient &firestore, const QString &journal, const QString &uid)
    {
        // Its notes are newer than the last run's.
        m_clock = m_clock.addSecs(60);
        // Replacing the pointer destroys the previous run's store and auth manager.
        m_nextRun = std::make_unique<NextRun>(&firestore, journal, launch, uid);
        // The spy is made before preparation so a creation sent at any point from here on is
        // counted.
        QSignalSpy created(&m_nextRun->store, &AppDataStore::pendingNoteCreated);
        // The account is prepared before the session is published; the journal's writes are sent
        // once both have happened.
        runTask(m_nextRun->store.prepareAccount(uid, token(uid)));
        m_nextRun->auth.publish(AuthSession{uid, u"a@example.com"_s, token(uid), u"r"_s, m_clock.addSecs(3600)});
        // Three checks in order: the journal file for this user is gone, no note write is pending,
        // and exactly one note was created; any of them failing throws, so the calling test fails.
        if (!QTest::qWaitFor([&] { return !QFile::exists(UnsavedWritesJournal::path(journal, uid)); }) ||
            !QTest::qWaitFor([&] { return !m_nextRun->store.hasPendingNoteWrites(); }) || created.count() != 1)
            throw std::runtime_error("the next run did not send what was kept");
        // The signal's second argument carries the new note's id, which is then looked up in the
        // store's published list.
        const QString id = created.first().at(1).toString();
        for (const RuvedNote &note : m_nextRun->store.notes()) {
            if (note.id == id)
                return note;
        }
        throw std::runtime_error("the created note is not listed");
    }

    std::unique_ptr<FirestoreEmulator> m_emulator;
    std::unique_ptr<LoopbackFirestore> m_fake;
    QNetworkAccessManager m_network;
    // A fixed start time, handed to each client as its clock, so stored timestamps can be compared
    // exactly with values the test computes.
    QDateTime m_clock = QDateTime(QDate(2026, 5, 1), QTime(8, 0), Qt::UTC);

    // Both servers are started in initTestCase, so either pointer is set by the time a test calls
    // this.
    QUrl urlOf(Peer peer) const { return peer == Peer::emulator ? m_emulator->url() : m_fake->url(); }

    std::unique_ptr<FirestoreClient> client(Peer peer, FirestoreClient::Options options = {})
    {
        // A caller's own clock is kept; otherwise the client reads m_clock at each call, so a test
        // that moves m_clock moves the client's time too.
        if (!options.now)
            options.now = [this] { return m_clock; };
        // The empty second part of the URL setting is the reason given when no URL is set, as the
        // unconfigured-service test shows.
        return std::make_unique<FirestoreClient>(config::UrlSetting{urlOf(peer), {}}, FirestoreEmulator::kProject,
                                                 &m_network, std::move(options));
    }

    // A user of their own for every test, so the emulator's data of one test never
    // meets another's.
    static QString newUser() { return u"user-"_s + QUuid::createUuid().toString(QUuid::Id128); }
    // One token per user for the whole run: a token made again a second later differs in
    // its times, and the request-frame test compares what was sent with what was given.
    static QString token(const QString &uid)
    {
        // Lives for the whole process, so every call for a uid, across tests, returns the same
        // string.
        static QHash<QString, QString> tokens;
        auto found = tokens.find(uid);
        if (found == tokens.end())
            found = tokens.insert(uid, FirestoreEmulator::unsignedToken(uid));
        return *found;
    }

    static void addPeerRows()
    {
        // Rows for tests whose only column is the peer: one against each server.
        QTest::addColumn<Peer>("peer");
        QTest::newRow("against the emulator") << Peer::emulator;
        QTest::newRow("against the loopback fake") << Peer::fake;
    }

    // Writes a whole document the way another client of the account would.
    static void seed(FirestoreClient &client, const QString &path, const QString &uid,
                     const FirestoreValue::Map &values)
    {
        // The shortcut test seeds the same document twice and expects only the second seed's
        // fields afterwards.
        runTask(client.send(path, std::nullopt, "PATCH", token(uid), firestoreDocumentBody(values)));
    }

    // A new user whose user document exists, as it does once the account is set up.
    static QString userWithDocument(FirestoreClient &client)
    {
        const QString uid = newUser();
        // Any field will do; the document only has to exist, since preparation waits while it is
        // missing.
        seed(client, u"users/"_s + uid, uid, {{u"wordCount"_s, FirestoreValue::integerValue(1)}});
        return uid;
    }

    static QJsonObject read(FirestoreClient &client, const QString &path, const QString &uid)
    {
        // The raw JSON of the stored document, for checks the client's own readers would hide.
        return runTask(client.send(path, std::nullopt, "GET", token(uid), std::nullopt));
    }

    // Runs this program as a child in `mode`, signed in as `uid` with its journal in
    // `journal`, and kills it with SIGKILL once the journal holds two note writes. False
    // when they never were on disk or the child did not die of the kill.
    [[nodiscard]] static bool killedOnceItKeptTwoWrites(const QString &mode, const QString &journal, const QString &uid,
                                                        const QString &noteID)
    {
        QProcess child;
        // The child's error output goes straight to the test's, so its warnings show in the log.
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The same test binary is started with the mode and three arguments; main sees five
        // arguments and runs the child instead of the tests.
        child.start(QCoreApplication::applicationFilePath(), {mode, journal, uid, noteID});
        if (!child.waitForStarted())
            return false;
        // Polls the journal on disk for up to a minute until it lists two note writes.
        const bool kept = QTest::qWaitFor(
            [&] {
                const std::optional<UnsavedWrites> onDisk = UnsavedWritesJournal::read(journal, uid);
                return onDisk && onDisk->notes.size() == 2;
            },
            60000);
        ::kill(static_cast<pid_t>(child.processId()), SIGKILL);
        // All three must hold: the child ended within 30 seconds, the journal held both writes,
        // and Qt reports a crash exit, as it does for a killed process.
        return child.waitForFinished(30000) && kept && child.exitStatus() == QProcess::CrashExit;
    }

    // The next launch over what a killed run kept: the service ends with the edited note
    // `edited` and one new note holding `written`.
    void nextRunSends(FirestoreClient &firestore, const QString &journal, const QString &uid, const RuvedNote &edited,
                      const QString &written)
    {
        // A restored session, as after a relaunch.
        const RuvedNote created = startNextRun(Launch::restore, firestore, journal, uid);
        QCOMPARE(created.text, written);
        const QList<RuvedNote> stored = runTask(firestore.listNotes(uid, token(uid)));
        // The service holds exactly two notes: the edited one and the new one.
        QCOMPARE(stored.size(), 2);
        // The new note is listed first because startNextRun moved the clock 60 seconds on, so the
        // older edited note is last.
        QCOMPARE(stored.last(), edited);
        QCOMPARE(stored.first().id, created.id);
        // Destroys that run's store before the test ends, while the servers it talks to are still
        // up.
        m_nextRun.reset();
    }

private Q_SLOTS:
    void initTestCase()
    {
        try {
            // A start that throws fails the whole run with its message.
            m_emulator = FirestoreEmulator::start();
        } catch (const std::exception &error) {
            QFAIL(error.what());
        }
        // The fake lives for the whole run and records every request, which several tests count
        // from a point they note first.
        m_fake = std::make_unique<LoopbackFirestore>();
    }

    // Stops the emulator after the last test; the fake goes with the object.
    void cleanupTestCase() { m_emulator.reset(); }

    void shortcutsRoundTripAndLeaveOtherFieldsAlone_data() { addPeerRows(); }
    void shortcutsRoundTripAndLeaveOtherFieldsAlone()
    {
        QFETCH(Peer, peer);
        const auto firestore = client(peer);
        const QString uid = newUser();
        // A user with no settings document reads as default shortcut settings, not as a failure.
        QCOMPARE(runTask(firestore->fetchShortcutSettings(uid, token(uid))),
                 FirestoreShortcutSettings::ShortcutSettings());

        // The library is written first so the shortcut saves that follow must leave its dictionary
        // in place.
        runTask(firestore->saveLibrary(uid, {}, {u"Qt"_s}, token(uid)));
        runTask(firestore->saveShortcutSettings(uid, u"49:768"_s, u"49:2304"_s, token(uid)));
        // A second save replaces the first shortcut value.
        runTask(firestore->saveShortcutSettings(uid, u"49:4352"_s, u"49:2304"_s, token(uid)));
        const FirestoreShortcutSettings::ShortcutSettings expected{u"49:4352"_s, u"49:2304"_s};
        QCOMPARE(runTask(firestore->fetchShortcutSettings(uid, token(uid))), expected);
        QCOMPARE(runTask(firestore->fetchLibrary(uid, token(uid))).dictionary, QStringList{u"Qt"_s});
        // Both shortcuts sit in a map named mac whose updatedAt must equal the client's clock at
        // the save.
        const QJsonObject mac = *firestoreMap(u"mac", fields(read(*firestore, u"userSettings/"_s + uid, uid)));
        QCOMPARE(firestoreTimestamp(u"updatedAt", mac), std::optional(m_clock));
    }

    void shortcutsMissingFromTheMapReadAsAbsent_data() { addPeerRows(); }
    void shortcutsMissingFromTheMapReadAsAbsent()
    {
        QFETCH(Peer, peer);
        const auto firestore = client(peer);
        const QString uid = newUser();
        // A settings document without the mac map reads as default settings.
        seed(*firestore, u"userSettings/"_s + uid, uid, {{u"phrases"_s, FirestoreValue::stringValue(u"[]"_s)}});
        QCOMPARE(runTask(firestore->fetchShortcutSettings(uid, token(uid))),
                 FirestoreShortcutSettings::ShortcutSettings());
        // Seeding again replaces the document, so only the mac map with one of its two shortcuts
        // remains; the other reads as absent.
        seed(*firestore, u"userSettings/"_s + uid, uid,
             {{u"mac"_s, FirestoreValue::mapValue({{u"globalShortcut"_s, FirestoreValue::stringValue(u"49:768"_s)}})}});
        const FirestoreShortcutSettings::ShortcutSettings expected{u"49:768"_s, std::nullopt};
        QCOMPARE(runTask(firestore->fetchShortcutSettings(uid, token(uid))), expected);
    }

    void notesAreCreatedUpdatedAndDeleted_data() { addPeerRows(); }
    void notesAreCreatedUpdatedAndDeleted()
    {
        QFETCH(Peer, peer);
        const auto firestore = client(peer);
        const QString uid = newUser();
        // A new user's notes list is empty, not an error.
        QCOMPARE(runTask(firestore->listNotes(uid, token(uid))), QList<RuvedNote>());

        const QDateTime createdAt = m_clock;
        const RuvedNote note = runTask(firestore->createNote(uid, u"  Groceries\nmilk \n"_s, token(uid)));
        // Creation trims the whitespace and newlines at both ends but keeps the newline between
        // the words.
        QCOMPARE(note.text, u"Groceries\nmilk"_s);
        // createdAt is the client's clock at creation, m_clock here.
        QCOMPARE(note.createdAt, createdAt);
        QVERIFY(isValidFirestoreDocumentId(note.id));
        QCOMPARE(runTask(firestore->listNotes(uid, token(uid))), QList<RuvedNote>{note});

        // The clock moves a minute on so updatedAt can be told from createdAt.
        m_clock = m_clock.addSecs(60);
        RuvedNote edited = note;
        // The edited text keeps its surrounding spaces; the stored text below must equal it as
        // given.
        edited.text = u" Groceries\nmilk, eggs "_s;
        runTask(firestore->updateNote(uid, edited, token(uid)));
        const QJsonObject stored = fields(read(*firestore, u"users/"_s + uid + u"/notes/"_s + note.id, uid));
        QCOMPARE(firestoreString(u"text", stored), std::optional(edited.text));
        // An update leaves createdAt as it was and stamps updatedAt with the clock.
        QCOMPARE(firestoreTimestamp(u"createdAt", stored), std::optional(createdAt));
        QCOMPARE(firestoreTimestamp(u"updatedAt", stored), std::optional(m_clock));

        runTask(firestore->deleteNote(uid, note.id, token(uid)));
        QCOMPARE(runTask(firestore->listNotes(uid, token(uid))), QList<RuvedNote>());
    }

    void aCreationAnswerWithoutTheDocumentsNameIsAFailure_data()
    {
        QTest::addColumn<QJsonObject>("answer");
        QTest::newRow("an empty answer") << QJsonObject();
        QTest::newRow("a name that is not a string") << QJsonObject{{u"name"_s, 42}};
        QTest::newRow("an empty name") << QJsonObject{{u"name"_s, QString()}};
        // The last piece of the name is taken as the new note's id, and this one is not accepted
        // as a document id.
        QTest::newRow("a name whose last piece names no document")
            << QJsonObject{{u"name"_s, u"projects/p/databases/(default)/documents/users/u/notes/__x__"_s}};
    }
    void aCreationAnswerWithoutTheDocumentsNameIsAFailure()
    {
        QFETCH(QJsonObject, answer);
        const auto firestore = client(Peer::fake);
        const QString uid = newUser();
        // Only the fake can be told to answer a creation with a 200 and a body like these.
        m_fake->failNext("POST", u"users/"_s + uid + u"/notes"_s, HttpReply::json(200, answer));
        const FirestoreClientError error = failure(firestore->createNote(uid, u"Words"_s, token(uid)));
        // A success the client cannot use is a badResponse, not an HTTP error.
        QCOMPARE(error.kind(), FirestoreClientError::Kind::badResponse);
    }

    void anUpdateNeverBringsADeletedNoteBack_data() { addPeerRows(); }
    void anUpdateNeverBringsADeletedNoteBack()
    {
        QFETCH(Peer, peer);
        const auto firestore = client(peer);
        const QString uid = newUser();
        RuvedNote note = runTask(firestore->createNote(uid, u"Draft"_s, token(uid)));
        // The note is deleted before the stale copy is sent as an update.
        runTask(firestore->deleteNote(uid, note.id, token(uid)));

        note.text = u"Draft, edited on another screen"_s;
        // The update is sent with currentDocument.exists=true, as sendsTheRequestFrame checks, so
        // it fails with 404 and the note stays gone.
        QCOMPARE(failure(firestore->updateNote(uid, note, token(uid))).status(), 404);
        QCOMPARE(runTask(firestore->listNotes(uid, token(uid))), QList<RuvedNote>());
    }

    void listsEveryPageNewestFirst_data()
    {
        QTest::addColumn<Peer>("peer");
        QTest::addColumn<int>("pageSize");
        QTest::newRow("against the emulator, pages of 7") << Peer::emulator << 7;
        // 0 leaves the page size to the server.
        QTest::newRow("against the emulator, its own page size") << Peer::emulator << 0;
        QTest::newRow("against the loopback fake, pages of 7") << Peer::fake << 7;
        // The fake pages by 30 on its own, so 35 notes still take two pages.
        QTest::newRow("against the loopback fake, its own page size of 30") << Peer::fake << 0;
    }
    void listsEveryPageNewestFirst()
    {
        QFETCH(Peer, peer);
        QFETCH(int, pageSize);
        FirestoreClient::Options options;
        options.notesPageSize = pageSize;
        const auto firestore = client(peer, options);
        const QString uid = newUser();
        QList<RuvedNote> created;
        // 35 notes need five pages of 7, or two of 30, so every row reads more than one page.
        for (int i = 0; i < 35; ++i) {
            // Each note is 1.5 seconds later than the last, so createdAt orders them without ties.
            m_clock = m_clock.addMSecs(1500);
            // Prepending keeps the expected list newest first.
            created.prepend(runTask(firestore->createNote(uid, u"Note "_s + QString::number(i), token(uid))));
        }
        QCOMPARE(runTask(firestore->listNotes(uid, token(uid))), created);
    }

    void aServiceThatNeverStopsPagingIsReadToThePageLimit()
    {
        testing::LoopbackHttpServer endless;
        int served = 0;
        // Every page names a next one never seen before.
        endless.setFallback([&served](const testing::HttpRequest &) { return notesPage(++served, {}, true); });
        FirestoreClient::Options options;
        // At most five pages are read.
        options.maxNotePages = 5;
        options.now = [this] { return m_clock; };
        FirestoreClient firestore(config::UrlSetting{endless.url(), {}}, FirestoreEmulator::kProject, &m_network,
                                  options);
        // Reaching the page limit is not an error: the notes of the pages read are returned.
        const QList<RuvedNote> notes = runTask(firestore.listNotes(u"u"_s, u"t"_s));
        // Exactly five requests: the client stops at the limit without asking for a sixth page.
        QCOMPARE(served, 5);
        QCOMPARE(notes.size(), 5);
    }

    void notesLargerTogetherThanTheCapAreGivenUp_data()
    {
        QTest::addColumn<qint64>("cap");
        QTest::addColumn<bool>("read");
        // Five pages of about 600 bytes each, every one well within the answer's own cap.
        QTest::newRow("five pages within the notes cap are read") << qint64(4000) << true;
        // 2000 is passed during the fourth page, so listing fails before the fifth is fetched.
        QTest::newRow("pages passing the notes cap together are given up") << qint64(2000) << false;
    }
    void notesLargerTogetherThanTheCapAreGivenUp()
    {
        QFETCH(qint64, cap);
        QFETCH(bool, read);
        testing::LoopbackHttpServer paging;
        int served = 0;
        paging.setFallback([&served](const testing::HttpRequest &) {
            ++served;
            // 450 characters make each page about 600 bytes; the fifth page names no next one.
            return notesPage(served, QString(450, u'w'), served < 5);
        });
        FirestoreClient::Options options;
        // Each page fits this per-answer cap, so only the notes cap can stop the listing.
        options.maxReplyBytes = 1500;
        options.maxNotesBytes = cap;
        options.now = [this] { return m_clock; };
        FirestoreClient firestore(config::UrlSetting{paging.url(), {}}, FirestoreEmulator::kProject, &m_network,
                                  options);
        if (read) {
            QCOMPARE(runTask(firestore.listNotes(u"u"_s, u"t"_s)).size(), 5);
            return;
        }
        QCOMPARE(failure(firestore.listNotes(u"u"_s, u"t"_s)).kind(), FirestoreClientError::Kind::badResponse);
        // The client gave up before reading all five pages.
        QVERIFY(served < 5);
    }

    void aPageAfterTheNotesCapIsSpentToTheByteIsGivenUp()
    {
        testing::LoopbackHttpServer paging;
        int served = 0;
        // Two pages of the same size, then one far beyond any cap.
        paging.setFallback([&served](const testing::HttpRequest &) {
            ++served;
            // The third page's 100000 characters overshoot any cap; the first two have 450 each
            // and name a next page.
            return notesPage(served, QString(served < 3 ? 450 : 100000, u'w'), served < 3);
        });
        // Pages 1 and 2 differ only in one digit of their ids and tokens, so their bodies have the
        // same size, as the next line checks.
        const qint64 pageBytes = notesPage(1, QString(450, u'w'), true).body.size();
        QCOMPARE(notesPage(2, QString(450, u'w'), true).body.size(), pageBytes);
        FirestoreClient::Options options;
        options.maxReplyBytes = 1500;
        // Two pages spend the notes cap exactly, leaving no bytes for a third.
        options.maxNotesBytes = 2 * pageBytes;
        options.now = [this] { return m_clock; };
        FirestoreClient firestore(config::UrlSetting{paging.url(), {}}, FirestoreEmulator::kProject, &m_network,
                                  options);
        // The listing fails as a badResponse rather than returning the first two pages.
        QCOMPARE(failure(firestore.listNotes(u"u"_s, u"t"_s)).kind(), FirestoreClientError::Kind::badResponse);
    }

    void aReplyLargerThanTheCapIsGivenUp_data()
    {
        QTest::addColumn<HttpReply>("reply");
        QTest::addColumn<bool>("read");
        const QJsonObject within{
            {u"fields"_s, QJsonObject{{u"text"_s, QJsonObject{{u"stringValue"_s, QString(1300, u'a')}}}}}};
        const QJsonObject beyond{
            {u"fields"_s, QJsonObject{{u"text"_s, QJsonObject{{u"stringValue"_s, QString(3000, u'a')}}}}}};
        QTest::newRow("an answer within the cap is read") << HttpReply::json(200, within) << true;
        QTest::newRow("an answer beyond the cap") << HttpReply::json(200, beyond) << false;
        // The cap holds for error answers too.
        QTest::newRow("an error body beyond the cap") << HttpReply::json(500, beyond) << false;
        QTest::newRow("an answer beyond the cap that never says its length")
            << HttpReply::chunked(200,
                                  {{std::chrono::milliseconds(0), QByteArray(1000, 'a')},
                                   {std::chrono::milliseconds(0), QByteArray(1000, 'a')},
                                   {std::chrono::milliseconds(0), QByteArray(1000, 'a')}},
                                  "application/json")
            << false;
    }
    void aReplyLargerThanTheCapIsGivenUp()
    {
        QFETCH(HttpReply, reply);
        QFETCH(bool, read);
        FirestoreClient::Options options;
        options.maxReplyBytes = 1500;
        const auto firestore = client(Peer::fake, options);
        const QString path = u"users/"_s + newUser();
        m_fake->failNext("GET", path, reply);
        auto request = firestore->send(path, std::nullopt, "GET", u"t"_s, std::nullopt);
        if (read) {
            // The within-cap answer comes back with its one text field.
            QCOMPARE(runTask(std::move(request)).value("fields"_L1).toObject().size(), 1);
            return;
        }
        QCOMPARE(failure(std::move(request)).kind(), FirestoreClientError::Kind::badResponse);
    }

    void libraryRoundTripsSortedAndLeavesShortcutsAlone_data() { addPeerRows(); }
    void libraryRoundTripsSortedAndLeavesShortcutsAlone()
    {
        QFETCH(Peer, peer);
        const auto firestore = client(peer);
        const QString uid = newUser();
        // A user with no settings reads as an empty library.
        QCOMPARE(runTask(firestore->fetchLibrary(uid, token(uid))), FirestoreClient::Library());

        // Shortcuts are written first so the library save must keep them.
        runTask(firestore->saveShortcutSettings(uid, u"49:768"_s, u"49:2304"_s, token(uid)));
        // Listed out of order; their third values 3, 1, 2 put them in the order A, B, C when read.
        const QList<TaviPhrase> phrases{{u"C"_s, u"third"_s, 3, 0, 0, 1.25},
                                        {u"A"_s, u"first"_s, 1, 4, 1741944413.5, 1.5},
                                        {u"B"_s, u"second"_s, 2, 0, 0, 2}};
        runTask(firestore->saveLibrary(uid, phrases, {u"Kubernetes"_s, u"Qt"_s}, token(uid)));
        // Read back sorted: phrases[1] (A), phrases[2] (B), phrases[0] (C).
        const FirestoreClient::Library expected{{phrases[1], phrases[2], phrases[0]}, {u"Kubernetes"_s, u"Qt"_s}};
        QCOMPARE(runTask(firestore->fetchLibrary(uid, token(uid))), expected);
        QCOMPARE(runTask(firestore->fetchShortcutSettings(uid, token(uid))).globalShortcut, std::optional(u"49:768"_s));

        // An empty save is stored as the JSON text [] in both fields, not as missing fields.
        runTask(firestore->saveLibrary(uid, {}, {}, token(uid)));
        const QJsonObject stored = fields(read(*firestore, u"userSettings/"_s + uid, uid));
        QCOMPARE(firestoreString(u"phrases", stored), std::optional(u"[]"_s));
        QCOMPARE(firestoreString(u"dictionary", stored), std::optional(u"[]"_s));
        QCOMPARE(firestoreTimestamp(u"updatedAt", stored), std::optional(m_clock));
    }

    void anUnreadablePhraseListReadsEmptyAndTheDictionaryStillReads_data() { addPeerRows(); }
    void anUnreadablePhraseListReadsEmptyAndTheDictionaryStillReads()
    {
        QFETCH(Peer, peer);
        const auto firestore = client(peer);
        const QString uid = newUser();
        // This stored phrase object is not one the client reads as a phrase; the phrase list then
        // reads empty while the dictionary beside it is still parsed.
        seed(*firestore, u"userSettings/"_s + uid, uid,
             {{u"phrases"_s, FirestoreValue::stringValue(
                                 uR"([{"createdAt":1,"id":"A","lastUsedAt":0,"sortOrder":0,"text":"Hi"}])"_s)},
              {u"dictionary"_s, FirestoreValue::stringValue(uR"(["Qt"])"_s)}});
        const FirestoreClient::Library expected{{}, {u"Qt"_s}};
        QCOMPARE(runTask(firestore->fetchLibrary(uid, token(uid))), expected);
    }

    void readsStatisticsWithTheirFallbacks_data()
    {
        QTest::addColumn<Peer>("peer");
        QTest::addColumn<FirestoreValue::Map>("document");
        QTest::addColumn<UserStats>("expected");
        // Every statistics field, each with a value of its proper type.
        const FirestoreValue::Map full{{u"wordCount"_s, FirestoreValue::integerValue(120)},
                                       {u"wordsUsed"_s, FirestoreValue::integerValue(57)},
                                       {u"usageDay"_s, FirestoreValue::stringValue(u"2026-05-01"_s)},
                                       {u"overCostBudget"_s, FirestoreValue::booleanValue(true)},
                                       {u"usageMonth"_s, FirestoreValue::stringValue(u"2026-05"_s)},
                                       {u"monthlySeconds"_s, FirestoreValue::integerValue(43200)}};
        // Only wordsUsed is set, and it is read as the word count since wordCount is absent.
        const FirestoreValue::Map legacy{{u"wordsUsed"_s, FirestoreValue::integerValue(57)}};
        // A number and a boolean stored as strings are not converted; both fields take their
        // defaults.
        const FirestoreValue::Map unreadable{{u"wordCount"_s, FirestoreValue::stringValue(u"57"_s)},
                                             {u"overCostBudget"_s, FirestoreValue::stringValue(u"true"_s)}};
        // The three cases are added once per peer, the peer's name filled in for %s.
        for (const Peer peer : {Peer::emulator, Peer::fake}) {
            const char *name = peer == Peer::emulator ? "emulator" : "loopback fake";
            QTest::addRow("every field, against the %s", name)
                << peer << full << UserStats{120, u"2026-05-01"_s, true, u"2026-05"_s, 43200};
            QTest::addRow("only the older word count, against the %s", name) << peer << legacy << UserStats{57};
            QTest::addRow("fields of the wrong type take their defaults, against the %s", name)
                << peer << unreadable << UserStats{};
        }
    }
    void readsStatisticsWithTheirFallbacks()
    {
        QFETCH(Peer, peer);
        QFETCH(FirestoreValue::Map, document);
        QFETCH(UserStats, expected);
        const auto firestore = client(peer);
        const QString uid = newUser();
        // Before the seed there is no user document, and reading statistics fails with 404 rather
        // than returning defaults.
        QCOMPARE(failure(firestore->fetchUserStats(uid, token(uid))).status(), 404);
        seed(*firestore, u"users/"_s + uid, uid, document);
        QCOMPARE(runTask(firestore->fetchUserStats(uid, token(uid))), expected);
    }

    void readsWordCountsStoredAsDoublesAndRejectsHugeOnes()
    {
        const auto firestore = client(Peer::fake);
        const QString uid = newUser();
        // putDocument stores the field JSON as given, so values the client would never write can
        // be placed.
        m_fake->putDocument(
            u"users/"_s + uid,
            QJsonObject{{u"wordCount"_s, QJsonObject{{u"doubleValue"_s, 57.0}}},
                        {u"monthlySeconds"_s, QJsonObject{{u"integerValue"_s, u"99999999999999999999"_s}}}});
        // 57.0 stored as a double reads as the integer 57; the integerValue string exceeds the
        // 64-bit range (about 9.2e18) and reads as 0.
        const UserStats stats = runTask(firestore->fetchUserStats(uid, token(uid)));
        QCOMPARE(stats.wordCount, 57);
        QCOMPARE(stats.monthlySeconds, 0);
    }

    void sendsTheRequestFrame()
    {
        const auto firestore = client(Peer::fake);
        const QString uid = newUser();
        const RuvedNote note = runTask(firestore->createNote(uid, u"Hi"_s, token(uid)));
        runTask(firestore->updateNote(uid, note, token(uid)));
        runTask(firestore->listNotes(uid, token(uid)));

        // The last three requests are the creation, the update and the listing, in that order.
        const QList<testing::HttpRequest> requests = m_fake->requests().mid(m_fake->requests().size() - 3);
        // requestPath turns a document path into the path the fake sees on the wire.
        const QString notes = LoopbackFirestore::requestPath(u"users/"_s + uid + u"/notes"_s);
        QCOMPARE(requests[0].method, "POST");
        QCOMPARE(requests[0].path, notes);
        QCOMPARE(requests[0].header("Content-Type"), "application/json");
        QCOMPARE(requests[0].bearerToken(), token(uid).toUtf8());
        // The body is compact JSON, with no line breaks.
        QVERIFY(!requests[0].body.contains('\n'));
        // A creation sends only createdAt and text; QJsonObject returns its keys sorted.
        QCOMPARE(requests[0].json().object().value("fields"_L1).toObject().keys(),
                 (QStringList{u"createdAt"_s, u"text"_s}));

        QCOMPARE(requests[1].method, "PATCH");
        QCOMPARE(requests[1].path, notes + u'/' + note.id);
        // The update's query string names the two fields it may change and requires the document
        // to exist.
        QCOMPARE(requests[1].target.mid(requests[1].target.indexOf('?') + 1),
                 "updateMask.fieldPaths=text&updateMask.fieldPaths=updatedAt&currentDocument.exists=true");

        QCOMPARE(requests[2].method, "GET");
        // The listing's target is the collection path with no query string at all.
        QCOMPARE(requests[2].target, notes.toUtf8());
        // A GET carries no body, so no Content-Type.
        QVERIFY(!requests[2].hasHeader("Content-Type"));
        QCOMPARE(requests[2].bearerToken(), token(uid).toUtf8());
    }

    void idsThatCouldReachAnotherDocumentSendNothing_data()
    {
        QTest::addColumn<QString>("uid");
        QTest::addColumn<QString>("noteId");
        QTest::newRow("an empty user id") << QString() << u"n1"_s;
        QTest::newRow("a user id with a slash") << u"u1/notes/x"_s << u"n1"_s;
        QTest::newRow("a user id of two dots") << u".."_s << u"n1"_s;
        QTest::newRow("an empty note id, which would name the collection") << u"u1"_s << QString();
        QTest::newRow("a note id that climbs out of the collection") << u"u1"_s << u"../../userSettings/u1"_s;
    }
    void idsThatCouldReachAnotherDocumentSendNothing()
    {
        QFETCH(QString, uid);
        QFETCH(QString, noteId);
        const auto firestore = client(Peer::fake);
        const int before = m_fake->server().requestCount();
        // Each bad id fails as a badResponse.
        QCOMPARE(failure(firestore->deleteNote(uid, noteId, u"t"_s)).kind(), FirestoreClientError::Kind::badResponse);
        QCOMPARE(failure(firestore->updateNote(uid, RuvedNote{noteId, u"x"_s, m_clock}, u"t"_s)).kind(),
                 FirestoreClientError::Kind::badResponse);
        // Statistics and library reads take only the uid, so they are tried only on the rows whose
        // uid is bad.
        if (!isValidFirestoreDocumentId(uid)) {
            QCOMPARE(failure(firestore->fetchUserStats(uid, u"t"_s)).kind(), FirestoreClientError::Kind::badResponse);
            QCOMPARE(failure(firestore->fetchLibrary(uid, u"t"_s)).kind(), FirestoreClientError::Kind::badResponse);
        }
        // No request reached the fake in any of these calls.
        QCOMPARE(m_fake->server().requestCount(), before);
    }

    void classifiesAnswers_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<HttpReply>("reply");
        QTest::addColumn<int>("status"); // -1: the request succeeds with the empty answer
        QTest::addColumn<QString>("description");
        QTest::newRow("a refusal with the service's error object")
            << QByteArray("GET")
            << HttpReply::json(
                   403,
                   QJsonObject{{u"error"_s, QJsonObject{{u"message"_s, u"Missing or insufficient permissions."_s}}}})
            << 403 << u"Missing or insufficient permissions."_s;
        // An answer without the service's error object gets the client's generic message.
        QTest::newRow("a server error with an HTML page")
            << QByteArray("GET") << HttpReply::bytes(500, "<html>oops</html>", "text/html") << 500
            << u"Firestore request failed."_s;
        // A 200 whose body is not an object reads as an empty object.
        QTest::newRow("a success whose body is an array")
            << QByteArray("GET") << HttpReply::json(200, QJsonArray()) << -1 << QString();
        QTest::newRow("a success without a body") << QByteArray("GET") << HttpReply::empty(200) << -1 << QString();
        QTest::newRow("a deletion answered with no content")
            << QByteArray("DELETE") << HttpReply::empty(204) << -1 << QString();
        // A deletion succeeds on a 200 whose body is not JSON.
        QTest::newRow("a deletion's body is not read")
            << QByteArray("DELETE") << HttpReply::bytes(200, "not json") << -1 << QString();
        // These rows expect status 0: the failure comes from the connection, not from an HTTP
        // answer.
        QTest::newRow("a connection closed without an answer")
            << QByteArray("GET") << HttpReply::closeWithoutReply() << 0 << QString();
        QTest::newRow("an answer cut off in the middle")
            << QByteArray("GET") << HttpReply::dropMidBody(200, R"({"fields":{"text":{"stringValue":"Hi"}}})", 10) << 0
            << QString();
        QTest::newRow("a server that never answers") << QByteArray("GET") << HttpReply::stall() << 0 << QString();
        QTest::newRow("an answer that trickles on past its deadline")
            << QByteArray("GET") << HttpReply::trickle(200, QByteArray(100, ' ') + "{}", std::chrono::milliseconds(20))
            << 0 << QString();
    }
    void classifiesAnswers()
    {
        QFETCH(QByteArray, method);
        QFETCH(HttpReply, reply);
        QFETCH(int, status);
        QFETCH(QString, description);
        FirestoreClient::Options options;
        // A short timeout keeps the stalled and cut-off rows quick.
        options.requestTimeout = std::chrono::milliseconds(300);
        // Only the trickling row needs its deadline soon.
        if (reply.kind == HttpReply::Kind::Chunked)
            options.requestDeadline = std::chrono::milliseconds(300);
        const auto firestore = client(Peer::fake, options);
        const QString path = u"users/"_s + newUser();
        // Qt sends a GET again once when the connection closes without an answer.
        m_fake->failNext(method, path, reply, 3);
        auto request = firestore->send(path, std::nullopt, method, u"t"_s, std::nullopt);
        // -1 rows expect success with an empty object.
        if (status < 0) {
            QCOMPARE(runTask(std::move(request)), QJsonObject());
            return;
        }
        const FirestoreClientError error = failure(std::move(request));
        QCOMPARE(error.kind(), FirestoreClientError::Kind::http);
        QCOMPARE(error.status(), status);
        // An HTTP status brings a description to compare; a connection failure only has to give
        // some message.
        if (status > 0)
            QCOMPARE(QString::fromUtf8(error.what()), description);
        else
            QVERIFY(!error.message().isEmpty());
    }

    void theTokenNeverFollowsARedirectToAnotherOrigin()
    {
        testing::LoopbackHttpServer elsewhere;
        const auto firestore = client(Peer::fake);
        const QString uid = newUser();
        // The fake answers with a 307 pointing at another local server.
        m_fake->failNext("GET", u"users/"_s + uid,
                         HttpReply::empty(307).withHeader("Location", elsewhere.url(u"/steal"_s).toEncoded()));
        // The redirect is not followed: the call fails with status 0.
        QCOMPARE(failure(firestore->fetchUserStats(uid, token(uid))).status(), 0);
        // The other server saw no request, so the bearer token never reached it.
        QCOMPARE(elsewhere.requestCount(), 0);
    }

    void aTokenThatCouldEndItsHeaderLineSendsNothing()
    {
        const auto firestore = client(Peer::fake);
        const int before = m_fake->server().requestCount();
        // A CR LF in the token would end the Authorization line and start another header; the
        // client refuses it as not signed in.
        const FirestoreClientError error = failure(firestore->fetchUserStats(newUser(), u"t\r\nX-Forged: 1"_s));
        QCOMPARE(error.kind(), FirestoreClientError::Kind::notSignedIn);
        // Nothing was sent.
        QCOMPARE(m_fake->server().requestCount(), before);
    }

    // The store's whole round over the real service: a new account whose user document
    // is not written yet, a dictated note, a library edit and the statistics read after a
    // dictation.
    void theStoreRunsAnAccountOverTheEmulator()
    {
        const auto firestore = client(Peer::emulator);
        FakeAuthManager auth;
        AppDataStore::Options options;
        // One read of the user document per preparation: whether it exists is settled by
        // the order of this test's steps, never by how soon the service takes a write.
        options.userDocumentWaits = {};
        // Three one-millisecond waits for the statistics refresh, so the check after the dictation
        // settles quickly.
        options.statsRefreshWaits = std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(1));
        AppDataStore store(firestore.get(), &auth, options);
        const QString uid = newUser();
        // The library exists before the user document, as for a new account whose user document
        // comes later.
        runTask(firestore->saveLibrary(uid, {}, {u"Qt"_s}, token(uid)));

        // The service's answer for the missing document is taken for one not written yet.
        const FirestoreClientError notYet = failure(store.prepareAccount(uid, token(uid)));
        // With no waits, the first 404 ends preparation; the error keeps that status along with
        // the preparation message.
        QCOMPARE(notYet.status(), 404);
        QCOMPARE(notYet.message(),
                 u"Tavi Voviz couldn't finish preparing your account. Please try signing in again."_s);
        // Once the user document is written, a second preparation by the same store succeeds.
        seed(*firestore, u"users/"_s + uid, uid, {{u"wordCount"_s, FirestoreValue::integerValue(3)}});
        runTask(store.prepareAccount(uid, token(uid)));
        QCOMPARE(store.stats().wordCount, 3);
        QCOMPARE(store.dictionary(), QStringList{u"Qt"_s});

        // The session is published after preparation, before any write is made.
        auth.publish(AuthSession{uid, u"a@example.com"_s, token(uid), u"r"_s, m_clock.addSecs(3600)});
        const RuvedNote note = runTask(store.createNote(u"Dictated words"_s));
        QCOMPARE(runTask(firestore->listNotes(uid, token(uid))), QList<RuvedNote>{note});
        // The new term goes after Qt, not in sorted order.
        store.addTerm(u"Kubernetes"_s);
        QTRY_COMPARE(store.dictionary(), (QStringList{u"Qt"_s, u"Kubernetes"_s}));
        // The stored dictionary matches the published one.
        QCOMPARE(runTask(firestore->fetchLibrary(uid, token(uid))).dictionary, store.dictionary());

        // The stored word count changes to 5; the refresh after recordDictation must pick it up.
        seed(*firestore, u"users/"_s + uid, uid, {{u"wordCount"_s, FirestoreValue::integerValue(5)}});
        store.recordDictation(u"Dictated words"_s, 2);
        QTRY_COMPARE(store.stats().wordCount, 5);
    }

    // What one run could not write, sent by the next over the real service: the journal's
    // text replaces the stored one, the deletion happens, the library is written whole,
    // and quick edits of one note end with the latest text.
    void theNextRunSendsWhatTheLastOneKeptOverTheEmulator_data()
    {
        QTest::addColumn<Launch>("launch");
        QTest::newRow("a fresh sign-in") << Launch::signIn;
        QTest::newRow("a session restored from the keyring") << Launch::restore;
        QTest::newRow("a session restored, its user read before the store was made") << Launch::restoreKnownEarly;
    }
    void theNextRunSendsWhatTheLastOneKeptOverTheEmulator()
    {
        QFETCH(Launch, launch);
        const auto firestore = client(Peer::emulator);
        QTemporaryDir state;
        QVERIFY(state.isValid());
        // The user document exists, so the next run's preparation finds it on the first read.
        const QString uid = userWithDocument(*firestore);
        const RuvedNote kept = runTask(firestore->createNote(uid, u"Before quitting"_s, token(uid)));
        const RuvedNote gone = runTask(firestore->createNote(uid, u"To delete"_s, token(uid)));
        runTask(firestore->saveLibrary(uid, {}, {u"Elsewhere"_s}, token(uid)));
        UnsavedWrites writes;
        writes.uid = uid;
        // The journal holds an edit, a deletion and a creation; the edit and the creation have no
        // createdAt, and the creation has no id.
        writes.notes = {{UnsavedWrites::Kind::update, RuvedNote{kept.id, u"Typed before quitting"_s, {}}},
                        {UnsavedWrites::Kind::remove, gone},
                        {UnsavedWrites::Kind::create, RuvedNote{{}, u"Written offline"_s, {}}}};
        // A whole library, which must replace the stored one holding Elsewhere.
        writes.library = UnsavedWrites::Library{{TaviPhrase{u"P1"_s, u"Kind regards"_s, 0, 0, 0, 1.5}}, {u"Qt"_s}};
        // The journal has to be on disk before the next run starts.
        QVERIFY(UnsavedWritesJournal::write(state.path(), writes));

        const RuvedNote created = startNextRun(launch, *firestore, state.path(), uid);
        QCOMPARE(created.text, u"Written offline"_s);
        // The new note first, then the kept note with the journal's text and its original
        // createdAt; the deleted note is gone.
        QList<RuvedNote> expected{created, RuvedNote{kept.id, u"Typed before quitting"_s, kept.createdAt}};
        QCOMPARE(runTask(firestore->listNotes(uid, token(uid))), expected);
        // The store publishes what the service holds.
        QCOMPARE(m_nextRun->store.notes(), expected);
        // The kept library is written by the library edits' own queue, which the wait for the
        // notes does not cover.
        QTRY_COMPARE(m_nextRun->store.dictionary(), writes.library->dictionary);
        const FirestoreClient::Library library = runTask(firestore->fetchLibrary(uid, token(uid)));
        // The stored library is exactly the journal's: Elsewhere is gone.
        QCOMPARE(library, (FirestoreClient::Library{writes.library->phrases, writes.library->dictionary}));

        // Five edits in a row without waiting between them.
        for (int i = 1; i <= 5; ++i)
            m_nextRun->store.updateNote(kept, u"Edit "_s + QString::number(i));
        QTRY_VERIFY(!m_nextRun->store.hasPendingNoteWrites());
        // Only the last text has to be on the service.
        expected.last().text = u"Edit 5"_s;
        QCOMPARE(runTask(firestore->listNotes(uid, token(uid))), expected);
        // Ends the run before the temporary journal folder is removed at the end of the scope.
        m_nextRun.reset();
    }

    void aFailedWriteKeptBeforeASigkillReachesTheServiceAtTheNextLaunch()
    {
        const auto firestore = client(Peer::emulator);
        QTemporaryDir state;
        QVERIFY(state.isValid());
        const QString uid = userWithDocument(*firestore);
        const RuvedNote note = runTask(firestore->createNote(uid, u"Before the crash"_s, token(uid)));

        // A run that cannot reach the service: its edit and its new note fail, and it is
        // killed while both wait for their retries.
        QVERIFY(killedOnceItKeptTwoWrites(u"--write-offline-then-wait"_s, state.path(), uid, note.id));

        // The edit arrives with the note's original createdAt, and the new note holds the offline
        // text.
        nextRunSends(*firestore, state.path(), uid, RuvedNote{note.id, u"Typed offline"_s, note.createdAt},
                     u"Written offline"_s);
    }

    // The first try of an edit and of a new note, still on their way when the app is
    // killed: both are on disk, and the next launch sends each once.
    void writesStillOnTheirWayWhenKilledReachTheServiceOnceAtTheNextLaunch_data() { addPeerRows(); }
    void writesStillOnTheirWayWhenKilledReachTheServiceOnceAtTheNextLaunch()
    {
        QFETCH(Peer, peer);
        const auto firestore = client(peer);
        QTemporaryDir state;
        QVERIFY(state.isValid());
        const QString uid = userWithDocument(*firestore);
        const RuvedNote note = runTask(firestore->createNote(uid, u"Before the kill"_s, token(uid)));

        // The child talks to its own never-answering server, so its requests reach neither peer.
        QVERIFY(killedOnceItKeptTwoWrites(u"--write-unanswered-then-wait"_s, state.path(), uid, note.id));

        // Read from the fake for either row; only the fake row uses it below.
        const int sentBefore = m_fake->server().requestCount();
        nextRunSends(*firestore, state.path(), uid, RuvedNote{note.id, u"Typed while unanswered"_s, note.createdAt},
                     u"Written while unanswered"_s);
        if (peer == Peer::fake) {
            const auto count = [this, sentBefore](const QByteArray &method, const QString &path) {
                const QList<tavi::testing::HttpRequest> sent = m_fake->requestsTo(path);
                // Only requests with a server index from sentBefore on, sent by the next run, are
                // counted.
                return std::count_if(sent.cbegin(), sent.cend(), [&](const tavi::testing::HttpRequest &request) {
                    return request.index >= sentBefore && request.method == method;
                });
            };
            // One POST and one PATCH: each kept write was sent exactly once by the next run.
            QCOMPARE(count("POST", u"users/"_s + uid + u"/notes"_s), 1);
            QCOMPARE(count("PATCH", u"users/"_s + uid + u"/notes/"_s + note.id), 1);
        }
    }

    void anUnconfiguredServiceFailsWithItsReason()
    {
        // An empty URL with a reason: the client reports the reason as its failure.
        FirestoreClient firestore(config::UrlSetting{{}, u"TAVI_FIRESTORE_URL is not set."_s}, u"p"_s, &m_network);
        const FirestoreClientError error = failure(firestore.fetchUserStats(u"u1"_s, u"t"_s));
        // Status 0: no HTTP answer was involved.
        QCOMPARE(error.status(), 0);
        QCOMPARE(error.message(), u"TAVI_FIRESTORE_URL is not set."_s);
    }
};

// The child of the crash test: a run whose service cannot be reached, signed in as `uid`,
// that edits `noteID` and writes a new note, then waits to be killed.
int writeOfflineThenWait(const QString &journal, const QString &uid, const QString &noteID)
{
    QNetworkAccessManager network;
    // Nothing listens on the discard port: every request is refused at once.
    FirestoreClient unreachable(config::UrlSetting{QUrl(u"http://127.0.0.1:9"_s), {}}, FirestoreEmulator::kProject,
                                &network);
    FakeAuthManager auth;
    // The session is published before the store is made, so the store starts signed in.
    auth.publish(AuthSession{uid, u"a@example.com"_s, FirestoreEmulator::unsignedToken(uid), u"r"_s,
                             QDateTime::currentDateTimeUtc().addSecs(3600)});
    AppDataStore::Options options;
    options.journalDirectory = journal;
    // Retries wait an hour, so both writes stay in the journal until the kill.
    options.noteRetryFirst = std::chrono::hours(1);
    options.noteRetryLongest = std::chrono::hours(1);
    AppDataStore store(&unreachable, &auth, options);
    // The edit is given the note's earlier text; its createdAt is left empty.
    store.updateNote(RuvedNote{noteID, u"Before the crash"_s, {}}, u"Typed offline"_s);
    // saveNewNote is handed to launch rather than awaited here, so the event loop can start while
    // the creation is on its way.
    launch([](AppDataStore *s) -> QCoro::Task<> { co_await s->saveNewNote(u"Written offline"_s); }(&store),
           u"new note"_s);
    // The event loop runs until the parent's SIGKILL ends the process.
    return QCoreApplication::exec();
}

// The child of the kill test: signed in as `uid` over a service that takes every request
// and never answers, it edits `noteID` and writes a new note, then waits to be killed.
int writeUnansweredThenWait(const QString &journal, const QString &uid, const QString &noteID)
{
    tavi::testing::LoopbackHttpServer holding;
    // Every request is held open and never answered.
    holding.setFallback([](const tavi::testing::HttpRequest &) { return HttpReply::stall(); });
    QNetworkAccessManager network;
    FirestoreClient unanswering(config::UrlSetting{holding.url(), {}}, FirestoreEmulator::kProject, &network);
    FakeAuthManager auth;
    auth.publish(AuthSession{uid, u"a@example.com"_s, FirestoreEmulator::unsignedToken(uid), u"r"_s,
                             QDateTime::currentDateTimeUtc().addSecs(3600)});
    AppDataStore::Options options;
    options.journalDirectory = journal;
    // No retry options are set: the first tries never get an answer, so they are still on their
    // way at the kill.
    AppDataStore store(&unanswering, &auth, options);
    store.updateNote(RuvedNote{noteID, u"Before the kill"_s, {}}, u"Typed while unanswered"_s);
    launch([](AppDataStore *s) -> QCoro::Task<> { co_await s->saveNewNote(u"Written while unanswered"_s); }(&store),
           u"new note"_s);
    return QCoreApplication::exec();
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Five arguments: program, mode, journal folder, uid and note id, in the order
    // killedOnceItKeptTwoWrites passes them.
    if (argc == 5 && qstrcmp(argv[1], "--write-offline-then-wait") == 0)
        return writeOfflineThenWait(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                                    QString::fromLocal8Bit(argv[4]));
    if (argc == 5 && qstrcmp(argv[1], "--write-unanswered-then-wait") == 0)
        return writeUnansweredThenWait(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                                       QString::fromLocal8Bit(argv[4]));
    // Any other command line runs the tests, and qExec takes the usual QTest options from it.
    TestFirestoreClient test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_firestore_client.moc"
