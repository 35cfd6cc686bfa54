// The notes screen's session over the account's real data store and the loopback document
// database: what it hands the store when the app ends without its event loop.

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

class TestAppDataNotes : public QObject, private AppDataStoreFixture {
    Q_OBJECT

    std::unique_ptr<AppDataNotesStore> m_notes;
    std::unique_ptr<screens::ShellState> m_shell;
    std::unique_ptr<screens::NotesSession> m_session;

    // The notes screen as the app shows it, over the store; its autosave waits as long as
    // the test likes.
    void openNotesScreen(std::chrono::milliseconds autosaveDelay = kEndlessPause)
    {
        m_notes = std::make_unique<AppDataNotesStore>(*m_store);
        m_shell = std::make_unique<screens::ShellState>();
        m_session =
            std::make_unique<screens::NotesSession>(*m_notes, *m_shell, screens::NotesSession::Timing{autosaveDelay});
        m_session->prepareOnAppear();
    }

    void closeNotesScreen()
    {
        m_session.reset();
        m_shell.reset();
        m_notes.reset();
    }

    QList<Entry> journalEntries(const QString &uid) const
    {
        QList<Entry> entries;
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
        std::sort(entries.begin(), entries.end());
        return entries;
    }

private Q_SLOTS:
    void init() { initStore(); }

    void cleanup()
    {
        closeNotesScreen();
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
            QObject probe;
            probeRan = false;
            QMetaObject::invokeMethod(
                &probe, [&probeRan] { probeRan = true; }, Qt::QueuedConnection);
            m_store->keepUnsentWritesAtExit();
            kept = journalEntries(u"u1"_s);
            QVERIFY2(!probeRan, "the last words turned the event loop");
        };
        if (quitting) {
            // Qt ends the process from within the quit's wait.
            QTimer::singleShot(0, m_store.get(), lastWords);
            m_store->finishPendingWrites();
        } else {
            lastWords();
        }

        QVERIFY(!probeRan);
        QList<Entry> expected{{UnsavedWrites::Kind::update, u"a"_s, u"Alpha, on its way"_s}};
        expected += editorEntries;
        QCOMPARE(kept, sorted(expected));
    }
};

QTEST_GUILESS_MAIN(TestAppDataNotes)
#include "tst_app_data_notes.moc"
