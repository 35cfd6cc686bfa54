// The store over the loopback document database: quitting, and the journal that carries
// unsent writes to the next launch.
#include "Tavi_Ruved/account/store/tests/AppDataStoreFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>

using namespace tavi;
using namespace tavi::testing;

// Journal files are checked at journalPath(uid) and read through UnsavedWritesJournal from the
// "unsaved" directory under m_state, with the uid passed to the read.
class TestAppDataStoreJournal : public QObject, private AppDataStoreFixture {
    Q_OBJECT

private Q_SLOTS:
    void init() { initStore(); }

    void cleanup() { cleanupStore(); }

    // ------------------------------------------------------------ quitting

    void quittingWaitsForNoteAndLibraryWrites()
    {
        RuvedNote a;
        QVERIFY(keepShowing(a));
        // Both are on their way when quitting starts: nothing has run the event loop yet.
        m_store->updateNote(a, u"Last words"_s);
        m_store->addTerm(u"Quit"_s);

        // The spy must exist before finishPendingWrites is called, or its one finishingWrites
        // emission would be missed.
        QSignalSpy finishing(m_store.get(), &AppDataStore::finishingWrites);
        // The checks after this call use no QTRY, so both writes must already be stored, and no
        // journal left, when it returns.
        m_store->finishPendingWrites();

        QCOMPARE(finishing.count(), 1);
        QCOMPARE(storedText(u"users/u1/notes/a"_s), std::optional(u"Last words"_s));
        QCOMPARE(storedLibrary(u"u1"_s).dictionary, (QStringList{u"zero"_s, u"Quit"_s}));
        QVERIFY(!QFile::exists(journalPath(u"u1"_s)));
    }

    void quittingWaitsForACreationAndTheTextTypedWhileItRan()
    {
        prepareAndKeep(u"u1"_s);
        // The creation's answer names document n1 and arrives after 50 ms; the document is put
        // beforehand so n1 exists with "Draft" when the store follows that name.
        m_firestore->failNext(
            "POST", u"users/u1/notes"_s,
            HttpReply::json(200,
                            QJsonObject{{u"name"_s, u"projects/p/databases/(default)/documents/users/u1/notes/n1"_s}})
                .after(std::chrono::milliseconds(50)));
        m_firestore->putDocument(u"users/u1/notes/n1"_s, {{u"text"_s, string(u"Draft"_s)}});
        // As the notes screen does: what was typed during the creation is saved into the new note.
        AppDataStore *store = m_store.get();
        // The coroutine captures the raw store pointer, and its update is issued only after the
        // creation resolves.
        const auto createThenSave = [store]() -> QCoro::Task<> {
            const RuvedNote created = co_await store->createNote(u"Draft"_s);
            store->updateNote(created, u"Draft\nmore"_s);
        };
        launch(createThenSave(), u"test"_s);

        // Quitting must wait for the creation and also for the update queued once it resolved,
        // since n1 must end up with the longer text.
        m_store->finishPendingWrites();

        QCOMPARE(storedText(u"users/u1/notes/n1"_s), std::optional(u"Draft\nmore"_s));
        QVERIFY(!QFile::exists(journalPath(u"u1"_s)));
    }

    void quittingKeepsWhatDidNotGetThroughForTheNextLaunch()
    {
        AppDataStore::Options options = storeOptions();
        // 200 ms bounds how long quitting waits for writes before keeping the rest on disk.
        options.quitWriteWait = std::chrono::milliseconds(200);
        replaceStore(options);
        RuvedNote a, b;
        QVERIFY(keepShowing(a, &b));
        // The service is down for the last try too; the library's save never returns.
        m_firestore->failNext("PATCH", u"users/u1/notes/a"_s, HttpReply::json(503, QJsonObject()), 2);
        m_firestore->failNext("DELETE", u"users/u1/notes/b"_s, HttpReply::json(503, QJsonObject()), 2);
        // The settings save is held for good, so the library edit is still unsent when quitting
        // starts.
        m_firestore->failNext("PATCH", u"userSettings/u1"_s, HttpReply::stall());
        m_store->updateNote(a, u"Alpha, edited"_s);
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
        // After masking out the User flags only owner read and write remain, so the journal gives
        // no access to group or others; the directory keeps owner read, write and execute only.
        QCOMPARE(QFile::permissions(journal) & ~(QFile::ReadUser | QFile::WriteUser),
                 QFile::ReadOwner | QFile::WriteOwner);
        QCOMPARE(QFile::permissions(QFileInfo(journal).absolutePath()) &
                     ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
                 QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // The server still has the old text, so the edit can only come back from the journal.
        QCOMPARE(storedText(u"users/u1/notes/a"_s), std::optional(u"Alpha"_s));

        // The next launch: the service is back, and what was kept is written once the
        // account is prepared.
        m_firestore->server().respond(m_firestore->requestsTo(u"userSettings/u1"_s).last().index,
                                      HttpReply::json(503, QJsonObject()));
        m_firestore->putDocument(u"userSettings/u1"_s,
                                 {{u"dictionary"_s, string(FirestoreClient::dictionaryJSON({u"other device"_s}))}});
        m_auth->signOut();
        // A new store after sign-out stands for the next launch, reading the journal left on disk.
        replaceStore(storeOptions());
        prepare(u"u1"_s);
        QTRY_VERIFY(!QFile::exists(journal));
        QCOMPARE(storedText(u"users/u1/notes/a"_s), std::optional(u"Alpha, edited"_s));
        QVERIFY(!m_firestore->fields(u"users/u1/notes/b"_s));
        // The library is written whole, as the quit's edit would have saved it.
        const FirestoreClient::Library library = storedLibrary(u"u1"_s);
        QCOMPARE(library.dictionary, QStringList{u"zero"_s});
        QCOMPARE(library.phrases.size(), 1);
        QCOMPARE(library.phrases.first().text, u"Kind regards"_s);
        QCOMPARE(m_store->phrases(), library.phrases);
        QCOMPARE(m_store->notes(), (QList<RuvedNote>{RuvedNote{u"a"_s, u"Alpha, edited"_s, m_clock}}));
    }

    void aNoteCreationCutOffByQuittingIsCreatedAtTheNextLaunch()
    {
        AppDataStore::Options options = storeOptions();
        // The creation's POST is held, so the 100 ms quit wait ends with it unanswered and kept.
        options.quitWriteWait = std::chrono::milliseconds(100);
        replaceStore(options);
        prepareAndKeep(u"u1"_s);
        m_firestore->failNext("POST", u"users/u1/notes"_s, HttpReply::stall());
        launch(
            [](AppDataStore *store) -> QCoro::Task<> { co_await store->createNote(u"Spoken words"_s); }(m_store.get()),
            u"test"_s);
        QTRY_COMPARE(requestsTo(u"users/u1/notes"_s), 1);
        m_store->finishPendingWrites();
        QVERIFY(QFile::exists(journalPath(u"u1"_s)));

        m_auth->signOut();
        replaceStore(storeOptions());
        prepare(u"u1"_s);
        // At the next launch the kept creation is posted again, giving exactly one note with the
        // spoken text.
        QTRY_VERIFY(!QFile::exists(journalPath(u"u1"_s)));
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
        m_firestore->failNext("PATCH", u"users/u1/notes/a"_s, HttpReply::json(503, QJsonObject()), 2);
        m_store->updateNote(a, u"Alpha, edited"_s);
        QTRY_VERIFY(m_store->noteWriteFailure());
        m_store->finishPendingWrites();
        QVERIFY(QFile::exists(journalPath(u"u1"_s)));

        m_store->reset();
        m_auth->signOut();
        // The journal is gone at once after reset and sign-out, with no waiting, so the next
        // launch finds nothing to resend and a stays "Alpha".
        QVERIFY(!QFile::exists(journalPath(u"u1"_s)));
        replaceStore(storeOptions());
        prepare(u"u1"_s);
        QCOMPARE(storedText(u"users/u1/notes/a"_s), std::optional(u"Alpha"_s));
        QCOMPARE(m_store->notes().first().text, u"Alpha"_s);
    }

    void anotherAccountsJournalIsNeitherReadNorSent()
    {
        UnsavedWrites writes;
        writes.uid = u"u2"_s;
        writes.notes.append({UnsavedWrites::Kind::update, RuvedNote{u"a"_s, u"Theirs"_s, m_clock}});
        // The journal is written for u2, then renamed onto u1's file: the name says u1 while the
        // content says u2.
        QVERIFY(UnsavedWritesJournal::write(m_state->filePath(u"unsaved"_s), writes));
        // A file left under this account's name by the other one.
        QVERIFY(QFile::rename(journalPath(u"u2"_s), journalPath(u"u1"_s)));
        seedNote(u"u1"_s, u"a"_s, u"Mine"_s, m_clock);
        prepareAndKeep(u"u1"_s);
        // Reading with uid u1 rejects that content, so u1's note keeps its own text and no write
        // is queued.
        QCOMPARE(m_store->notes().first().text, u"Mine"_s);
        QVERIFY(!m_store->hasPendingNoteWrites());
    }

    void whatTheServiceMayTakeLaterIsSentAgain_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("requests");
        QTest::newRow("contention is tried again") << 409 << 2;
        QTest::newRow("throttling is tried again") << 429 << 2;
        // Each row gives a status and how many requests the edit should cause: 409 and 429 get a
        // second try, 400 gets none.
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
        // The stored text equals the edit exactly when the second request went out; after a 400
        // the old text stays.
        QCOMPARE(storedText(u"users/u1/notes/a"_s) == u"Alpha, edited"_s, requests == 2);
    }

    void aFailedWriteIsOnDiskAtOnceAndGoneOnceTaken()
    {
        RuvedNote a, b;
        QVERIFY(keepShowing(a, &b));
        // A write that succeeds leaves nothing on disk.
        m_store->updateNote(b, u"Beta, edited"_s);
        QTRY_VERIFY(!m_store->hasPendingNoteWrites());
        QVERIFY(!QFile::exists(journalPath(u"u1"_s)));

        m_firestore->failNext("PATCH", u"users/u1/notes/a"_s, HttpReply::json(503, QJsonObject()));
        m_store->updateNote(a, u"Alpha, edited"_s);
        // One 503 is enough to put the edit on disk, without any quitting.
        QTRY_VERIFY(QFile::exists(journalPath(u"u1"_s)));
        const std::optional<UnsavedWrites> kept = UnsavedWritesJournal::read(m_state->filePath(u"unsaved"_s), u"u1"_s);
        QVERIFY(kept);
        QCOMPARE(kept->notes.size(), 1);
        QCOMPARE(kept->notes.first().kind, UnsavedWrites::Kind::update);
        QCOMPARE(kept->notes.first().note.text, u"Alpha, edited"_s);
        // Only the note failed, so the journal holds no library.
        QVERIFY(!kept->library);

        // Edited again, it goes out at once and is taken: nothing is left to keep.
        m_store->updateNote(a, u"Alpha, edited twice"_s);
        QTRY_VERIFY(!QFile::exists(journalPath(u"u1"_s)));
        QCOMPARE(storedText(u"users/u1/notes/a"_s), std::optional(u"Alpha, edited twice"_s));
    }

    void aFirstTryStillOnItsWayIsOnDiskAndGoneOnceTaken_data()
    {
        QTest::addColumn<QString>("write");
        QTest::newRow("an edit") << u"update"_s;
        QTest::newRow("a deletion") << u"delete"_s;
        QTest::newRow("a new note") << u"create"_s;
    }
    void aFirstTryStillOnItsWayIsOnDiskAndGoneOnceTaken()
    {
        QFETCH(QString, write);
        RuvedNote a;
        QVERIFY(keepShowing(a));
        // The service takes each request and holds its answer, as a network that swallows
        // packets does for up to a minute.
        const QString path = write == u"create"_s ? u"users/u1/notes"_s : u"users/u1/notes/a"_s;
        const QByteArray method = write == u"update"_s ? "PATCH" : write == u"delete"_s ? "DELETE" : "POST";
        m_firestore->failNext(method, path, HttpReply::stall());
        const int before = requestsTo(path);
        if (write == u"update"_s)
            m_store->updateNote(a, u"Alpha, on its way"_s);
        else if (write == u"delete"_s)
            m_store->deleteNote(a);
        else
            launch([](AppDataStore *store) -> QCoro::Task<> { co_await store->saveNewNote(u"New words"_s); }(
                                               m_store.get()),
                   u"test"_s);
        // Counting from before the write avoids mistaking earlier requests to the same path for
        // this one.
        QTRY_COMPARE(requestsTo(path), before + 1);

        // An absent or unreadable journal counts as no kept notes.
        const auto journaled = [this] {
            const std::optional<UnsavedWrites> journal =
                UnsavedWritesJournal::read(m_state->filePath(u"unsaved"_s), u"u1"_s);
            return journal ? journal->notes : QList<UnsavedWrites::Note>();
        };
        // The first try is on disk while its answer is still held.
        QTRY_COMPARE(journaled().size(), 1);
        const UnsavedWrites::Note kept = journaled().first();
        if (write == u"update"_s)
            QCOMPARE(kept, (UnsavedWrites::Note{UnsavedWrites::Kind::update,
                                                RuvedNote{u"a"_s, u"Alpha, on its way"_s, m_clock}}));
        else if (write == u"delete"_s)
            QCOMPARE(kept, (UnsavedWrites::Note{UnsavedWrites::Kind::remove, a}));
        else
            QCOMPARE(kept, (UnsavedWrites::Note{UnsavedWrites::Kind::create, RuvedNote{{}, u"New words"_s, {}}}));

        // Answered: taken, and off the disk.
        const int held = m_firestore->requestsTo(path).last().index;
        if (write == u"create"_s)
            answerHeldCreation(u"u1"_s, u"n1"_s);
        else
            QVERIFY(m_firestore->server().respond(held, HttpReply::json(200, QJsonObject())));
        QTRY_VERIFY(!m_store->hasPendingNoteWrites());
        QVERIFY(!QFile::exists(journalPath(u"u1"_s)));
    }

    // A creation the journal holds, answered: from that moment on, a crash must not make
    // the note a second time. Looked at in the same breath as the answer.
    void aJournaledCreationLeavesTheJournalTheMomentItIsAnswered_data()
    {
        QTest::addColumn<bool>("keptByTheLastRun");
        QTest::newRow("a first try on its way") << false;
        QTest::newRow("a new note the last run kept") << true;
    }
    void aJournaledCreationLeavesTheJournalTheMomentItIsAnswered()
    {
        QFETCH(bool, keptByTheLastRun);
        AppDataStore::Options options = storeOptions();
        // The journal's timer never comes round for what follows the answer.
        if (keptByTheLastRun)
            options.journalDelay = kEndlessPause;
        replaceStore(options);
        prepareAndKeep(u"u1"_s);
        m_firestore->failNext("POST", u"users/u1/notes"_s, HttpReply::stall());
        // The kept row plants a creation in the journal and relaunches, so the prepared store
        // posts it and the POST is held.
        if (keptByTheLastRun) {
            UnsavedWrites writes;
            writes.uid = u"u1"_s;
            writes.notes.append({UnsavedWrites::Kind::create, RuvedNote{{}, u"Kept words"_s, m_clock}});
            QVERIFY(UnsavedWritesJournal::write(m_state->filePath(u"unsaved"_s), writes));
            m_auth->signOut();
            replaceStore(options);
            prepare(u"u1"_s);
        } else {
            launch([](AppDataStore *store) -> QCoro::Task<> { co_await store->saveNewNote(u"Kept words"_s); }(
                                               m_store.get()),
                   u"test"_s);
        }
        // Any POST to the notes path means the creation's request is out and held.
        QTRY_VERIFY([this] {
            const auto requests = m_firestore->requestsTo(u"users/u1/notes"_s);
            return std::any_of(requests.cbegin(), requests.cend(), [](const auto &r) { return r.method == "POST"; });
        }());
        const auto journaledCreations = [this] {
            const std::optional<UnsavedWrites> journal =
                UnsavedWritesJournal::read(m_state->filePath(u"unsaved"_s), u"u1"_s);
            return journal ? std::count_if(journal->notes.cbegin(), journal->notes.cend(),
                                           [](const auto &n) { return n.kind == UnsavedWrites::Kind::create; })
                           : 0;
        };
        QTRY_COMPARE(journaledCreations(), 1);

        std::optional<qsizetype> creationsOnDiskOnceTaken;
        // The journal is sampled inside the same signal that reports nothing pending, so a
        // creation still on disk at that moment would be counted.
        connect(m_store.get(), &AppDataStore::pendingNoteWritesChanged, this, [&] {
            if (!m_store->hasPendingNoteWrites())
                creationsOnDiskOnceTaken = journaledCreations();
        });
        answerHeldCreation(u"u1"_s, u"n1"_s);
        QTRY_VERIFY(creationsOnDiskOnceTaken.has_value());
        // Zero creations at that moment means a crash right after the answer could not post the
        // note twice.
        QCOMPARE(*creationsOnDiskOnceTaken, 0);
        QVERIFY(!QFile::exists(journalPath(u"u1"_s)));
    }

    void aJournalNotSentYetStaysUnderEveryLaterOne()
    {
        UnsavedWrites earlier;
        earlier.uid = u"u1"_s;
        // An entry for b left by an earlier run, with no creation time, sits on disk before the
        // store starts.
        earlier.notes.append({UnsavedWrites::Kind::update, RuvedNote{u"b"_s, u"Beta, from the last run"_s, {}}});
        QVERIFY(UnsavedWritesJournal::write(m_state->filePath(u"unsaved"_s), earlier));
        // Shown by a reload without a preparation of the account, as after a failed one.
        seedUser(u"u1"_s);
        seedLibrary(u"u1"_s, {}, {});
        const RuvedNote a = seedNote(u"u1"_s, u"a"_s, u"Alpha"_s, m_clock);
        signIn(u"u1"_s);
        m_store->reload();
        QTRY_COMPARE(m_store->notes().size(), 1);
        m_firestore->failNext("PATCH", u"users/u1/notes/a"_s, HttpReply::json(503, QJsonObject()), 2);
        // The check requires two entries: the earlier run's untouched in first place and a's
        // latest text last.
        const auto journaled = [this, &earlier](const QString &text) {
            const std::optional<UnsavedWrites> writes =
                UnsavedWritesJournal::read(m_state->filePath(u"unsaved"_s), u"u1"_s);
            return writes && writes->notes.size() == 2 && writes->notes.first() == earlier.notes.first() &&
                   writes->notes.last().note.text == text;
        };
        m_store->updateNote(a, u"Alpha, first"_s);
        QTRY_VERIFY(journaled(u"Alpha, first"_s));
        // The second edit replaces a's entry instead of adding a third, and b's entry stays first.
        m_store->updateNote(a, u"Alpha, second"_s);
        QTRY_VERIFY(journaled(u"Alpha, second"_s));
    }

    void writesOfAnAccountThatSignedOutAreNeverJournaledUnderTheNext()
    {
        AppDataStore::Options options = storeOptions();
        options.quitWriteWait = std::chrono::milliseconds(100);
        replaceStore(options);
        prepareAndKeep(u"u1"_s);
        m_firestore->failNext("POST", u"users/u1/notes"_s, HttpReply::stall());
        // The coroutine catches any exception from the creation and records it in creationFailed.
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
        // The second request to the notes path shows the creation's POST has gone out and is held.
        QTRY_COMPARE(requestsTo(u"users/u1/notes"_s), 2);

        m_store->reset();
        m_auth->signOut();
        seedUser(u"u2"_s);
        seedLibrary(u"u2"_s, {}, {u"two"_s});
        prepare(u"u2"_s);
        // Quitting under u2 must keep neither u1's held creation nor its held term, under either
        // account's name.
        m_store->finishPendingWrites();
        QVERIFY(!QFile::exists(journalPath(u"u2"_s)));
        QVERIFY(!QFile::exists(journalPath(u"u1"_s)));

        // Its answer, when it comes, keeps nothing either.
        const auto posts = m_firestore->requestsTo(u"users/u1/notes"_s);
        // The old creation is now refused with 503; it throws to its caller and adds no pending
        // write or note to u2.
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
        writes.notes.append({UnsavedWrites::Kind::update, RuvedNote{u"a"_s, u"Alpha, kept"_s, {}}});
        writes.library = UnsavedWrites::Library{{}, {u"Old list"_s}};
        // The kept journal holds one note update and a library; the next note save and the next
        // settings save each fail once with 503.
        QVERIFY(UnsavedWritesJournal::write(m_state->filePath(u"unsaved"_s), writes));
        m_firestore->failNext("PATCH", u"users/u1/notes/a"_s, HttpReply::json(503, QJsonObject()));
        m_firestore->failNext("PATCH", u"userSettings/u1"_s, HttpReply::json(503, QJsonObject()));

        // A launch that restores the session: the user is known before it is published.
        m_auth->setStoredUID(u"u1"_s);
        runTask(m_store->prepareAccount(u"u1"_s, u"token-u1"_s));
        // Preparing alone leaves nothing pending; the kept entries are sent only once signIn
        // publishes the user.
        QVERIFY(!m_store->hasPendingNoteWrites());
        signIn(u"u1"_s);
        QTRY_COMPARE(m_store->errorMessage(), std::optional(u"Firestore request failed."_s));
        QTRY_COMPARE(m_store->noteWriteFailure().value_or(AppDataStore::NoteWriteFailure()).noteID, u"a"_s);
        const std::optional<UnsavedWrites> left = UnsavedWritesJournal::read(m_state->filePath(u"unsaved"_s), u"u1"_s);
        QVERIFY(left);
        QCOMPARE(left->notes.size(), 1);
        QCOMPARE(left->notes.first().note.text, u"Alpha, kept"_s);
        // The note that failed stays on disk, but the library, sent once and refused, is not kept.
        QVERIFY(!left->library);

        // The next launch sends the note again; the library is not written a second time.
        m_auth->signOut();
        replaceStore(storeOptions());
        runTask(m_store->prepareAccount(u"u1"_s, u"token-u1"_s));
        signIn(u"u1"_s);
        QTRY_VERIFY(!QFile::exists(journalPath(u"u1"_s)));
        QCOMPARE(storedText(u"users/u1/notes/a"_s), std::optional(u"Alpha, kept"_s));
        // The library keeps the server's list, and only one settings PATCH appears across both
        // launches, the refused one.
        QCOMPARE(storedLibrary(u"u1"_s).dictionary, QStringList{u"zero"_s});
        const auto settings = m_firestore->requestsTo(u"userSettings/u1"_s);
        QCOMPARE(std::count_if(settings.cbegin(), settings.cend(), [](const auto &r) { return r.method == "PATCH"; }),
                 1);
    }

    void aDamagedCreationTimeInTheJournalIsLeftOut_data()
    {
        QTest::addColumn<QByteArray>("createdAt");
        QTest::addColumn<QDateTime>("read");
        // Out-of-range, fractional and beyond-year-9999 values must read as an invalid time, while
        // a whole in-range millisecond count reads as that instant.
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
        // The journal directory is made by hand, since no store has written into it yet.
        QVERIFY(QDir().mkpath(m_state->filePath(u"unsaved"_s)));
        QFile file(journalPath(u"u1"_s));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The entry is written as raw JSON with createdAt inserted unquoted, as a number.
        file.write(R"({"uid":"u1","notes":[{"kind":"update","id":"a","text":"Kept","createdAt":)" + createdAt + "}]}");
        file.close();
        const std::optional<UnsavedWrites> writes =
            UnsavedWritesJournal::read(m_state->filePath(u"unsaved"_s), u"u1"_s);
        QVERIFY(writes);
        // A bad time drops only createdAt; the entry and its text are still read.
        QCOMPARE(writes->notes.size(), 1);
        QCOMPARE(writes->notes.first().note.text, u"Kept"_s);
        QCOMPARE(writes->notes.first().note.createdAt, read);
    }
};

// QTEST_GUILESS_MAIN builds main around a QCoreApplication, so the tests run with an event loop
// but no GUI.
QTEST_GUILESS_MAIN(TestAppDataStoreJournal)
#include "tst_app_data_store_journal.moc"
