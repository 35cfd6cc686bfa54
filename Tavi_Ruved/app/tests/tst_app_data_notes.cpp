// The notes screen's session over the account's real data store and the loopback document
// database: what it hands the store when the app ends without its event loop, the open
// note against reads of the list, and notes the service refuses for good.

#include "Tavi_Ruved/account/store/tests/AppDataStoreFixture.h"
#include "Tavi_Ruved/app/AppDataNotesStore.h"
#include "Tavi_Ruved/screens/ShellState.h"
#include "Tavi_Ruved/screens/notes/NotesSession.h"

#include <QFile>
#include <QTest>
#include <QTimer>

#include <algorithm>

using namespace tavi;
using namespace tavi::testing;

namespace {

// What one journal entry says, comparable whatever order the entries were written in.
using Entry = std::tuple<UnsavedWrites::Kind, QString, QString>;

} // namespace

// init builds the fixture's store for each test. openNotesScreen makes the notes store, shell and
// session on demand. cleanup drops the session, shell and notes store in that order before the
// store they use.
class TestAppDataNotes : public QObject, private AppDataStoreFixture {
    Q_OBJECT

    std::unique_ptr<AppDataNotesStore> m_notes;
    std::unique_ptr<screens::ShellState> m_shell;
    std::unique_ptr<screens::NotesSession> m_session;

    // The notes screen as the app shows it, over the store; its autosave waits as long as
    // the test likes. The shell's selection outlives the screen, as in the app.
    void openNotesScreen(std::chrono::milliseconds autosaveDelay = kEndlessPause)
    {
        // Made once per test and kept across reopened screens, so a later openNotesScreen replaces
        // only the session.
        if (!m_notes)
            m_notes = std::make_unique<AppDataNotesStore>(*m_store);
        if (!m_shell)
            m_shell = std::make_unique<screens::ShellState>();
        m_session =
            std::make_unique<screens::NotesSession>(*m_notes, *m_shell, screens::NotesSession::Timing{autosaveDelay});
        // Run as the screen runs it when shown, so the selection and drafts start as the app's
        // would.
        m_session->prepareOnAppear();
    }

    // Leaving the Notes screen: the draft is saved, then the screen goes.
    void leaveNotesScreen()
    {
        m_session->saveDraft();
        m_session.reset();
    }

    // The app quits and starts again over the same service and journal, signed in as u1.
    void nextLaunch()
    {
        m_session.reset();
        m_shell.reset();
        m_notes.reset();
        m_auth->signOut();
        // The new store is made with the same options, so it reads the journal the old one wrote.
        // prepare then readies it for u1, and the tests watch it retry what was kept.
        replaceStore(storeOptions());
        prepare(u"u1"_s);
    }

    static QString refusedBanner(const QString &reason)
    {
        return u"The service refused this note: "_s + reason + u". It stays on this computer until you delete it."_s;
    }

    QList<Entry> journalEntries(const QString &uid) const
    {
        QList<Entry> entries;
        // An absent journal leaves the list empty. Sorting makes the comparison independent of the
        // order the entries were written in.
        if (const std::optional<UnsavedWrites> journal =
                UnsavedWritesJournal::read(m_state->filePath(u"unsaved"_s), uid)) {
            for (const UnsavedWrites::Note &note : journal->notes)
                entries.append({note.kind, note.note.id, note.note.text});
        }
        std::sort(entries.begin(), entries.end());
        return entries;
    }

    static QList<Entry> sorted(QList<Entry> entries)
    {
        // Sorted the same way as journalEntries, so expected and kept lists compare element by
        // element.
        std::sort(entries.begin(), entries.end());
        return entries;
    }

    // u1's note list as the service would have listed it earlier.
    static HttpReply listing(const QList<RuvedNote> &notes)
    {
        // A 200 reply in the service's listing shape: a documents array whose names end in each
        // note's id, with text and createdAt fields.
        QJsonArray documents;
        for (const RuvedNote &note : notes) {
            const QString name = u"projects/"_s + LoopbackFirestore::kProject +
                                 u"/databases/(default)/documents/users/u1/notes/"_s + note.id;
            documents.append(QJsonObject{{u"name"_s, name},
                                         {u"fields"_s, QJsonObject{{u"text"_s, string(note.text)},
                                                                   {u"createdAt"_s, timestamp(note.createdAt)}}}});
        }
        return HttpReply::json(200, QJsonObject{{u"documents"_s, documents}});
    }

private Q_SLOTS:
    void init() { initStore(); }

    void cleanup()
    {
        m_session.reset();
        m_shell.reset();
        m_notes.reset();
        cleanupStore();
    }

    // ------------------------------------------------------------ the last words

    void theLastWordsKeepEveryUnsentNoteWriteAndTheEditorsText_data()
    {
        QTest::addColumn<QString>("editor");
        QTest::addColumn<bool>("quitting");
        QTest::addColumn<QList<Entry>>("editorEntries");
        const QList<Entry> edited{{UnsavedWrites::Kind::update, u"b"_s, u"Beta\nTyped last"_s}};
        const QList<Entry> created{{UnsavedWrites::Kind::create, QString(), u"Fresh\nTyped last"_s}};
        for (const bool quitting : {false, true}) {
            const char *when = quitting ? " while quitting waits for the writes" : "";
            QTest::addRow("a listed note being edited%s", when) << u"edit"_s << quitting << edited;
            QTest::addRow("a new note being typed%s", when) << u"new"_s << quitting << created;
            QTest::addRow("a new note typed on while its creation is on its way%s", when)
                << u"creating"_s << quitting << created;
        }
    }
    void theLastWordsKeepEveryUnsentNoteWriteAndTheEditorsText()
    {
        QFETCH(QString, editor);
        QFETCH(bool, quitting);
        QFETCH(QList<Entry>, editorEntries);
        // Only the last words write the journal: its own timer never comes round.
        AppDataStore::Options options = storeOptions();
        // A short quit wait keeps the quitting rows quick, since the stalled writes never finish.
        options.journalDelay = kEndlessPause;
        options.quitWriteWait = std::chrono::milliseconds(100);
        replaceStore(options);
        RuvedNote a, b;
        QVERIFY(keepShowing(a, &b));
        // The service holds every answer: each write stays on its way.
        m_firestore->failNext("PATCH", u"users/u1/notes/a"_s, HttpReply::stall());
        m_firestore->failNext("PATCH", u"users/u1/notes/b"_s, HttpReply::stall());
        m_firestore->failNext("POST", u"users/u1/notes"_s, HttpReply::stall());
        m_store->updateNote(a, u"Alpha, on its way"_s);
        // One request to a shows that a's update is on its way before the screen opens.
        QTRY_COMPARE(requestsTo(u"users/u1/notes/a"_s), 1);

        openNotesScreen();
        if (editor == u"edit"_s) {
            m_session->selectNote(b);
            m_session->editBody(u"Typed last"_s);
        } else {
            m_session->startNewNote();
            m_session->editTitle(u"Fresh"_s);
            if (editor == u"creating"_s) {
                m_session->saveDraft();
                QTRY_COMPARE(requestsTo(u"users/u1/notes"_s), 2); // the preparation's listing, the creation
            }
            m_session->editBody(u"Typed last"_s);
        }

        QList<Entry> kept;
        bool probeRan = true;
        const auto lastWords = [&] {
            // A queued call on this local object runs only if something turns the event loop. The
            // probe dies with the lambda, so a call still queued then is dropped rather than run
            // later.
            QObject probe;
            probeRan = false;
            QMetaObject::invokeMethod(
                &probe, [&probeRan] { probeRan = true; }, Qt::QueuedConnection);
            m_store->keepUnsentWritesAtExit();
            kept = journalEntries(u"u1"_s);
            QVERIFY2(!probeRan, "the last words turned the event loop");
        };
        // The zero timer fires only once finishPendingWrites spins the loop in its wait, so the
        // last words run inside that wait.
        if (quitting) {
            // Qt ends the process from within the quit's wait.
            QTimer::singleShot(0, m_store.get(), lastWords);
            m_store->finishPendingWrites();
        } else {
            lastWords();
        }

        // probeRan starts true and only the lambda clears it, so this also fails if the last words
        // never ran.
        QVERIFY(!probeRan);
        // a's stalled update plus the editor's text. An edit of b is an update keyed by b; a new
        // note is a create with no id. Its text is the title and body joined by a newline, e.g.
        // Fresh and Typed last give "Fresh\nTyped last".
        QList<Entry> expected{{UnsavedWrites::Kind::update, u"a"_s, u"Alpha, on its way"_s}};
        expected += editorEntries;
        QCOMPARE(kept, sorted(expected));
    }

    // ------------------------------------------------------------ the open note and the list

    void aNoteMadeWhileAnOlderReadWasOnItsWayStaysListedAndGetsItsEdits_data()
    {
        QTest::addColumn<bool>("keptFirst");
        QTest::newRow("a new note's first save") << false;
        QTest::newRow("a kept note created by its retry") << true;
    }
    void aNoteMadeWhileAnOlderReadWasOnItsWayStaysListedAndGetsItsEdits()
    {
        QFETCH(bool, keptFirst);
        prepareAndKeep(u"u1"_s);
        openNotesScreen(std::chrono::milliseconds(20));
        // Nothing is selected yet, so the screen opens on a new-note draft, which the title edit
        // below creates.
        QVERIFY(m_session->isCreatingNew());
        // A refresh reads the list before the note is made; its answer comes late.
        m_firestore->failNext("GET", u"users/u1/notes"_s, HttpReply::stall());
        m_store->reload();
        // Two listings: the preparation's and this reload's stalled one.
        QTRY_COMPARE(requestsTo(u"users/u1/notes"_s), 2);
        // The request's index lets the test answer this stalled read later, after the note exists.
        const int listing = m_firestore->requestsTo(u"users/u1/notes"_s).last().index;

        // A 503 fails the first creation, so the note waits under a pending id until its retry
        // creates it.
        if (keptFirst)
            m_firestore->failNext("POST", u"users/u1/notes"_s, HttpReply::json(503, QJsonObject()));
        m_session->editTitle(u"Fresh"_s);
        if (keptFirst) {
            QTRY_VERIFY(m_session->selectedID() && AppDataStore::isPendingNoteID(*m_session->selectedID()));
            m_session->editBody(u"words"_s);
        }
        // The note must have the service's real id, with no write outstanding, before the old read
        // is answered.
        QTRY_VERIFY(m_session->selectedID() && !AppDataStore::isPendingNoteID(*m_session->selectedID()));
        const QString id = *m_session->selectedID();
        QTRY_VERIFY(!m_store->hasPendingNoteWrites());

        // The old read: no note at all.
        QVERIFY(m_firestore->server().respond(listing, HttpReply::json(200, QJsonObject())));
        QTRY_VERIFY(!m_store->isLoading());
        QCOMPARE(m_store->notes().size(), 1);
        QCOMPARE(m_store->notes().first().id, id);
        QVERIFY(m_session->selectedNote());

        m_session->editBody(u"later words"_s);
        // The next edit goes to the same id, title line first, so the stored text is "Fresh\nlater
        // words".
        QTRY_COMPARE(storedText(u"users/u1/notes/"_s + id), std::optional(u"Fresh\nlater words"_s));
        QCOMPARE(m_store->notes().first().text, u"Fresh\nlater words"_s);
    }

    void aReadOlderThanAWriteTheServiceTookDoesNotUndoIt_data()
    {
        // read is a's text in the late listing. listed is what the store must show afterwards,
        // empty meaning a is gone.
        QTest::addColumn<QString>("write");
        QTest::addColumn<QString>("read");
        QTest::addColumn<QString>("listed");
        QTest::newRow("an edit taken while the read was on its way stays")
            << u"edit"_s << u"Alpha"_s << u"Alpha\nedited"_s;
        QTest::newRow("an edit on its way when the read began, taken during it, stays")
            << u"edit on its way"_s << u"Alpha"_s << u"Alpha\nedited"_s;
        QTest::newRow("a deletion taken while the read was on its way stays") << u"delete"_s << u"Alpha"_s << QString();
        QTest::newRow("another device's text in the read stands")
            << u"edit"_s << u"Alpha\nfrom elsewhere"_s << u"Alpha\nfrom elsewhere"_s;
    }
    void aReadOlderThanAWriteTheServiceTookDoesNotUndoIt()
    {
        QFETCH(QString, write);
        QFETCH(QString, read);
        QFETCH(QString, listed);
        RuvedNote a, b;
        QVERIFY(keepShowing(a, &b));
        QTRY_VERIFY(!m_store->isLoading());
        int edit = -1;
        // In this row the edit is sent and held before the read begins; its reply is released
        // while the read is stalled.
        if (write == u"edit on its way"_s) {
            m_firestore->failNext("PATCH", u"users/u1/notes/a"_s, HttpReply::stall());
            m_store->updateNote(a, u"Alpha\nedited"_s);
            QTRY_COMPARE(requestsTo(u"users/u1/notes/a"_s), 1);
            edit = m_firestore->requestsTo(u"users/u1/notes/a"_s).first().index;
        }

        // A refresh whose listing comes late, with what the service held before the write.
        m_firestore->failNext("GET", u"users/u1/notes"_s, HttpReply::stall());
        // Counted before the reload, so the wait below sees exactly one more listing.
        const int listings = requestsTo(u"users/u1/notes"_s);
        m_store->reload();
        QTRY_COMPARE(requestsTo(u"users/u1/notes"_s), listings + 1);
        const int stale = m_firestore->requestsTo(u"users/u1/notes"_s).last().index;

        // Each kind of write completes while the listing is still stalled.
        if (write == u"edit"_s)
            m_store->updateNote(a, u"Alpha\nedited"_s);
        else if (write == u"edit on its way"_s)
            QVERIFY(m_firestore->server().respond(edit, HttpReply::json(200, QJsonObject())));
        else
            m_store->deleteNote(a);
        QTRY_VERIFY(!m_store->hasPendingNoteWrites());

        // The late listing holds a with the chosen text, and b unchanged.
        QVERIFY(m_firestore->server().respond(stale, listing({RuvedNote{a.id, read, a.createdAt}, b})));
        QTRY_VERIFY(!m_store->isLoading());
        if (listed.isEmpty()) {
            QCOMPARE(m_store->notes(), QList<RuvedNote>{b});
            return;
        }
        // When the late read still shows a's text from before the write, the write stands. When it
        // shows text the store never wrote, as another device's, that text replaces the edit.
        QCOMPARE(m_store->notes(), (QList<RuvedNote>{RuvedNote{a.id, listed, a.createdAt}, b}));

        // Opened again, the note shows what is listed, and the next edit builds on it.
        openNotesScreen(std::chrono::milliseconds(20));
        QCOMPARE(m_session->selectedID(), std::optional(a.id));
        // section takes what follows the first newline: for "Alpha\nedited" the title draft is
        // Alpha and the body draft is edited.
        const QString body = listed.section(u'\n', 1);
        QCOMPARE(m_session->titleDraft(), u"Alpha"_s);
        QCOMPARE(m_session->draft(), body);
        m_session->editBody(body + u" and more"_s);
        QTRY_COMPARE(storedText(u"users/u1/notes/a"_s), std::optional(listed + u" and more"_s));
    }

    // ------------------------------------------------------------ notes the service refuses for good

    void aNewNoteRefusedOnItsFirstTryWhereNobodySeesTheRefusalIsKept_data()
    {
        QTest::addColumn<bool>("quitting");
        QTest::newRow("its screen left") << false;
        QTest::newRow("the app quitting with it open") << true;
    }
    void aNewNoteRefusedOnItsFirstTryWhereNobodySeesTheRefusalIsKept()
    {
        QFETCH(bool, quitting);
        prepareAndKeep(u"u1"_s);
        // Autosave never fires here, so the creation is first sent by the leave's save or by
        // finishPendingWrites.
        openNotesScreen();
        m_session->editTitle(u"Too long"_s);
        // A 400 refuses the creation for good, unlike the 503 other tests use to make a retry.
        m_firestore->failNext(
            "POST", u"users/u1/notes"_s,
            HttpReply::json(400, QJsonObject{{u"error"_s, QJsonObject{{u"message"_s, u"Too big."_s}}}}));
        if (quitting)
            m_store->finishPendingWrites();
        else
            leaveNotesScreen();

        // The refused note stays listed under its pending id, holding only its title.
        QTRY_COMPARE(m_store->notes().size(), 1);
        const RuvedNote kept = m_store->notes().first();
        QVERIFY(AppDataStore::isPendingNoteID(kept.id));
        QCOMPARE(kept.text, u"Too long"_s);
        QCOMPARE(m_store->noteWriteFailure(),
                 std::optional(AppDataStore::NoteWriteFailure{kept.id, false, u"Too big."_s, true}));
        QTRY_COMPARE(journalEntries(u"u1"_s), (QList<Entry>{{UnsavedWrites::Kind::create, QString(), u"Too long"_s}}));
        // Not sent again by itself.
        QCOMPARE(requestsTo(u"users/u1/notes"_s), 2);

        if (quitting) {
            // The next launch tries it once more.
            nextLaunch();
            // No failure is queued for this launch, so the retry succeeds; the note gets a real id
            // and its journal file goes.
            QTRY_VERIFY(!m_store->notes().isEmpty() && !AppDataStore::isPendingNoteID(m_store->notes().first().id));
            QCOMPARE(m_store->notes().first().text, u"Too long"_s);
            QTRY_VERIFY(!QFile::exists(journalPath(u"u1"_s)));
            return;
        }
        openNotesScreen();
        QCOMPARE(m_session->selectedID(), std::optional(kept.id));
        QCOMPARE(m_session->titleDraft(), u"Too long"_s);
        // The service said "Too big."; the banner shows it without that stop, followed by its own
        // sentence.
        QCOMPARE(m_session->bannerMessage(), std::optional(screens::FormMessage{refusedBanner(u"Too big"_s), true}));
    }

    void aKeptNoteRefusedForGoodStaysThroughReloadsAndQuitsUntilItIsDeleted()
    {
        RuvedNote a;
        QVERIFY(keepShowing(a));
        openNotesScreen(std::chrono::milliseconds(20));
        m_session->startNewNote();
        // A 503 keeps the first creation pending, so the body edit below sends it again and meets
        // the 403.
        m_firestore->failNext("POST", u"users/u1/notes"_s, HttpReply::json(503, QJsonObject()));
        m_session->editTitle(u"Kept"_s);
        QTRY_VERIFY(m_session->selectedID() && AppDataStore::isPendingNoteID(*m_session->selectedID()));
        const QString pendingID = *m_session->selectedID();
        const HttpReply refusal =
            HttpReply::json(403, QJsonObject{{u"error"_s, QJsonObject{{u"message"_s, u"Not allowed"_s}}}});
        m_firestore->failNext("POST", u"users/u1/notes"_s, refusal);
        m_session->editBody(u"more"_s);

        const screens::FormMessage refused{refusedBanner(u"Not allowed"_s), true};
        QTRY_COMPARE(m_session->bannerMessage(), std::optional(refused));
        // Title and body joined by a newline, stamped with the fixture's clock as its creation
        // time.
        const RuvedNote kept{pendingID, u"Kept\nmore"_s, m_clock};
        QCOMPARE(m_store->notes(), (QList<RuvedNote>{kept, a}));
        // Another note's banner knows nothing of it.
        m_session->selectNote(a);
        QCOMPARE(m_session->bannerMessage(), std::nullopt);

        m_store->reload();
        QTRY_VERIFY(!m_store->isLoading());
        // A reload keeps the refused note, still listed ahead of a.
        QCOMPARE(m_store->notes(), (QList<RuvedNote>{kept, a}));
        m_session->selectNote(kept);
        QCOMPARE(m_session->bannerMessage(), std::optional(refused));

        m_store->finishPendingWrites();
        // With the journal's own timer left as it is, finishPendingWrites alone brings the kept
        // creation to the journal.
        QCOMPARE(journalEntries(u"u1"_s), (QList<Entry>{{UnsavedWrites::Kind::create, QString(), u"Kept\nmore"_s}}));

        // The next launch tries it once more; refused again, it is still there.
        m_firestore->failNext("POST", u"users/u1/notes"_s, refusal);
        nextLaunch();
        QTRY_VERIFY(m_store->noteWriteFailure() && m_store->noteWriteFailure()->refused);
        QCOMPARE(m_store->notes().size(), 2);
        QCOMPARE(m_store->notes().first().text, u"Kept\nmore"_s);
        openNotesScreen();
        QCOMPARE(m_session->titleDraft(), u"Kept"_s);
        QCOMPARE(m_session->bannerMessage(), std::optional(refused));
        // The journal keeps the creation again after the second refusal.
        QTRY_COMPARE(journalEntries(u"u1"_s),
                     (QList<Entry>{{UnsavedWrites::Kind::create, QString(), u"Kept\nmore"_s}}));

        // Deleted by the user, it goes.
        m_session->deleteNote(m_store->notes().first());
        QCOMPARE(m_store->notes().size(), 1);
        // Deleting the pending note removes it from the list and from the journal, so the journal
        // file goes.
        QTRY_VERIFY(!QFile::exists(journalPath(u"u1"_s)));
        QCOMPARE(m_session->bannerMessage(), std::nullopt);
    }
};

QTEST_GUILESS_MAIN(TestAppDataNotes)
#include "tst_app_data_notes.moc"
