// The store over the loopback document database: what a sign-out would throw away,
// counted for the question Log Out asks.
#include "Tavi_Ruved/account/store/tests/AppDataStoreFixture.h"

#include <QTest>

using namespace tavi;
using namespace tavi::testing;

class TestAppDataStoreUnsaved : public QObject, private AppDataStoreFixture {
    Q_OBJECT

private Q_SLOTS:
    void init() { initStore(); }

    void cleanup() { cleanupStore(); }

    void aNoteCountsOnceHoweverManyWritesItWaitsFor()
    {
        seedUser(u"u1"_s);
        const RuvedNote note = seedNote(u"u1"_s, u"n1"_s, u"Groceries"_s, m_clock);
        prepare(u"u1"_s);
        m_firestore->failNext("PATCH", u"users/u1/notes/n1"_s, HttpReply::stall(), 2);
        m_firestore->failNext("POST", u"users/u1/notes"_s, HttpReply::stall());
        const auto writes = [this] { return m_firestore->requestsTo(u"users/u1/notes/n1"_s); };

        m_store->updateNote(note, u"Groceries, milk"_s);
        QTRY_COMPARE(writes().size(), 1);
        m_store->updateNote(note, u"Groceries, milk, eggs"_s);
        QCOMPARE(m_store->unsavedNoteCount(), 1);
        // A new note on its way is one more.
        QCoro::Task<RuvedNote> creation = m_store->saveNewNote(u"Ideas"_s);
        QCOMPARE(m_store->unsavedNoteCount(), 2);

        QVERIFY(m_firestore->server().respond(writes().first().index, HttpReply::json(200, QJsonObject())));
        // The newer text goes next, and the note counts until the service has that too.
        QTRY_COMPARE(writes().size(), 2);
        QVERIFY(writes().last().body.contains("eggs"));
        QCOMPARE(m_store->unsavedNoteCount(), 2);
        QVERIFY(m_firestore->server().respond(writes().last().index, HttpReply::json(200, QJsonObject())));
        answerHeldCreation(u"u1"_s, u"n2"_s);
        runTask(std::move(creation));
        QTRY_COMPARE(m_store->unsavedNoteCount(), 0);
    }

    void libraryEditsCountUntilTheServiceHasThemAndARefreshNever()
    {
        seedUser(u"u1"_s);
        seedLibrary(u"u1"_s, {phrase(u"A"_s, 0)}, {u"Qt"_s});
        prepare(u"u1"_s);
        m_firestore->failNext("GET", u"userSettings/u1"_s, HttpReply::stall());
        const auto reads = [this] { return m_firestore->requestsTo(u"userSettings/u1"_s); };
        const qsizetype readsBefore = reads().size();

        m_store->refreshLibrary();
        QCOMPARE(m_store->unsavedLibraryEditCount(), 0);
        m_store->addPhrase(u"Kind regards"_s);
        m_store->addTerm(u"Voviz"_s);
        m_store->deletePhrase(phrase(u"A"_s, 0));
        QCOMPARE(m_store->unsavedLibraryEditCount(), 3);

        QTRY_COMPARE(reads().size(), readsBefore + 1);
        QVERIFY(m_firestore->server().respond(reads().last().index, HttpReply::json(503, QJsonObject())));
        QTRY_COMPARE(m_store->unsavedLibraryEditCount(), 0);
        QCOMPARE(storedLibrary(u"u1"_s).dictionary, (QStringList{u"Qt"_s, u"Voviz"_s}));
    }

    // What an account still had on its way when it signed out is not the next one's to lose.
    void writesOfAnAccountSignedOutSinceCountNothing()
    {
        seedUser(u"u1"_s);
        seedLibrary(u"u1"_s, {}, {});
        prepare(u"u1"_s);
        m_firestore->failNext("POST", u"users/u1/notes"_s, HttpReply::stall());
        m_firestore->failNext("GET", u"userSettings/u1"_s, HttpReply::stall());
        QCoro::Task<RuvedNote> creation = m_store->saveNewNote(u"Ideas"_s);
        m_store->addTerm(u"Voviz"_s);
        // Both have reached the service.
        QTRY_VERIFY(m_firestore->requestsTo(u"users/u1/notes"_s).last().method == "POST");
        QTRY_COMPARE(m_firestore->requestsTo(u"userSettings/u1"_s).size(), 2);
        QCOMPARE(m_store->unsavedNoteCount(), 1);
        QCOMPARE(m_store->unsavedLibraryEditCount(), 1);

        m_store->reset();
        m_auth->signOut();

        QCOMPARE(m_store->unsavedNoteCount(), 0);
        QCOMPARE(m_store->unsavedLibraryEditCount(), 0);
        // The service makes the note in the old account all the same; nothing is kept of it here.
        answerHeldCreation(u"u1"_s, u"n2"_s);
        runTask(std::move(creation));
        QCOMPARE(m_store->unsavedNoteCount(), 0);
    }
};

QTEST_GUILESS_MAIN(TestAppDataStoreUnsaved)
#include "tst_app_data_store_unsaved.moc"
