// What the screens see of the account's data store, over the loopback identity platform
// and the loopback document database: reloads, the library's phrases, and note writes
// that quitting waits for.

#include "AccountRig.h"

#include "Tavi_Ruved/account/store/FirestoreFields.h"
#include "Tavi_Ruved/app/AppDataNotesStore.h"
#include "Tavi_Ruved/app/AppDataScreensStore.h"
#include "Tavi_Ruved/screens/ShellState.h"
#include "Tavi_Ruved/screens/notes/NotesSession.h"
#include "testing/firestore/LoopbackFirestore.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace tavi;
using namespace tavi::testing;

namespace {

// Builds the field map a seeded note is written with: the text as a string value and createdAt as
// a timestamp of the current UTC time, in the form firestoreDateFormatter produces.
FirestoreValue::Map noteFields(const QString &text)
{
    return {{u"text"_s, FirestoreValue::stringValue(text)},
            {u"createdAt"_s,
             FirestoreValue::timestampValue(firestoreDateFormatter::string(QDateTime::currentDateTimeUtc()))}};
}

// The settings document holds phrases as one compact JSON string, not as a Firestore array, so a
// one-phrase array is serialised here. uses becomes useCount, which the screens read back as the
// row's third value: phraseList("p1", "Kind regards", 3) is shown as {p1, Kind regards, 3}.
QString phraseList(const QString &id, const QString &text, qint64 uses)
{
    const QJsonObject phrase{{u"id"_s, id},         {u"text"_s, text},      {u"sortOrder"_s, 0},
                             {u"useCount"_s, uses}, {u"lastUsedAt"_s, 0.0}, {u"createdAt"_s, 1.5}};
    return QString::fromUtf8(QJsonDocument(QJsonArray{phrase}).toJson(QJsonDocument::Compact));
}

} // namespace

// init gives every test a fresh loopback database and account, with one user, the note n1, and a
// settings document holding one phrase and the dictionary ["Qt"], signed in before the test body
// runs.
class TestAppDataScreens : public QObject {
    Q_OBJECT

    std::unique_ptr<LoopbackFirestore> m_documents;
    // Built against m_documents' URL, so cleanup must destroy it before the database it talks to.
    std::unique_ptr<LoopbackAccount> m_account;
    // The uid addUser returned; every document path below is keyed by it.
    QString m_uid;

    // For example users/<uid>/notes/n1, the path the tests both seed and look up with fields().
    QString notePath(const QString &id) const { return u"users/"_s + m_uid + u"/notes/"_s + id; }

private Q_SLOTS:
    void init()
    {
        m_documents = std::make_unique<LoopbackFirestore>();
        // Every store request lands on m_documents, which is why failNext can make exactly one of
        // them fail.
        m_account = std::make_unique<LoopbackAccount>(m_documents->url(), LoopbackFirestore::kProject);
        m_uid = m_account->addUser(u"ada@example.com"_s, {{u"wordCount"_s, FirestoreValue::integerValue(7)}});
        // Seeded before any store exists, so a reload counts n1 together with any note a test
        // adds.
        m_account->writeDocument(notePath(u"n1"_s), m_uid, noteFields(u"An older note"_s));
        // Both settings fields are JSON text inside string values, the form the screens parse
        // phrases and dictionary from.
        m_account->writeDocument(
            u"userSettings/"_s + m_uid, m_uid,
            {{u"phrases"_s, FirestoreValue::stringValue(phraseList(u"p1"_s, u"Kind regards"_s, 3))},
             {u"dictionary"_s, FirestoreValue::stringValue(u"[\"Qt\"]"_s)}});
        m_account->signIn(u"ada@example.com"_s);
    }
    void cleanup()
    {
        // Sign out first, then drop the account before the database, the reverse of the order init
        // built them in.
        m_account->auth.signOut();
        m_account.reset();
        m_documents.reset();
    }

    void aRefreshShowsLoadingAtOnceWithoutTheOldMessageAndEndsWithTheNewData()
    {
        AppDataScreensStore screens(m_account->store);
        // Only the next GET of the notes collection answers 500, so this first reload ends with a
        // message and the later one reaches real data.
        m_documents->failNext("GET", u"users/"_s + m_uid + u"/notes"_s, HttpReply::json(500, QJsonObject()));
        runTask(screens.reloadAll());
        QVERIFY(screens.errorMessage());
        // Written after the failed reload, so the second reload must show two notes: n1 and n2.
        m_account->writeDocument(notePath(u"n2"_s), m_uid, noteFields(u"A newer note"_s));
        QSignalSpy loading(&screens, &screens::ScreensStore::isLoadingChanged);
        QSignalSpy message(&screens, &screens::ScreensStore::errorMessageChanged);

        // requestReload sets loading and clears the old message before any task runs, so each spy
        // already holds exactly one signal.
        QVERIFY(screens.requestReload());

        QVERIFY(screens.isLoading());
        QCOMPARE(screens.errorMessage(), std::nullopt);
        QCOMPARE(loading.size(), 1);
        QCOMPARE(message.size(), 1);
        // The other button finds the reload running.
        QVERIFY(!screens.requestReload());
        // Runs the reload that requestReload began; its end clears loading and leaves n1 and n2
        // listed.
        runTask(screens.reloadAll());
        QVERIFY(!screens.isLoading());
        QCOMPARE(screens.notes().size(), 2);
        QCOMPARE(screens.errorMessage(), std::nullopt);
    }

    void aFailedReloadEndsWithItsMessageAndThrowsNothing()
    {
        AppDataScreensStore screens(m_account->store);
        m_documents->failNext("GET", u"users/"_s + m_uid + u"/notes"_s, HttpReply::json(500, QJsonObject()));
        // Marks loading as requestReload would, then runs the reload directly; the failed GET must
        // still end loading and leave a non-empty message, with no exception escaping runTask.
        screens.beginReload();
        runTask(screens.reloadAll());
        QVERIFY(!screens.isLoading());
        QVERIFY(screens.errorMessage());
        QVERIFY(!screens.errorMessage()->isEmpty());
    }

    void phrasesShowTheirUsesAndADeleteRemovesTheStoredOne()
    {
        AppDataScreensStore screens(m_account->store);
        const QList<screens::PhraseRow> phrases = screens.phrases();
        // The third value is the useCount of 3 that phraseList stored.
        QCOMPARE(phrases, (QList<screens::PhraseRow>{{u"p1"_s, u"Kind regards"_s, 3}}));
        QCOMPARE(screens.dictionary(), QStringList{u"Qt"_s});

        runTask(screens.deletePhrase(phrases.first()));

        // Polled, because the list can update only after the write's reply is handled.
        QTRY_VERIFY(screens.phrases().isEmpty());
        const std::optional<QJsonObject> stored = m_documents->fields(u"userSettings/"_s + m_uid);
        QVERIFY(stored);
        // Read back raw from the database: phrases stays a string value, now the empty array "[]".
        QCOMPARE(stored->value(u"phrases"_s).toObject().value(u"stringValue"_s).toString(), u"[]"_s);
        // Deleting a phrase leaves the screens' dictionary as it was.
        QCOMPARE(screens.dictionary(), QStringList{u"Qt"_s});
    }

    void aCreationIsAPendingWriteUntilTheNoteIsSaved()
    {
        AppDataNotesStore notes(m_account->store);
        QSignalSpy pending(&notes, &screens::NotesStore::pendingWritesChanged);
        // The write counts as pending as soon as createNote is called, before runTask drives it.
        QCoro::Task<RuvedNote> creation = notes.createNote(u"  Buy milk  "_s, [] { return true; });
        QVERIFY(notes.hasPendingWrites());

        const RuvedNote created = runTask(std::move(creation));

        QVERIFY(!notes.hasPendingWrites());
        // Two signals: one when the write became pending and one when it cleared.
        QCOMPARE(pending.size(), 2);
        // The stored text is trimmed of the spaces around it.
        QCOMPARE(created.text, u"Buy milk"_s);
        QCOMPARE(notes.notes().first().id, created.id);
        QVERIFY(m_documents->fields(notePath(created.id)));
    }

    void aNewNoteTheDatabaseRefusedForNowIsKeptOpenAndFollowedOnceCreated()
    {
        AppDataNotesStore notes(m_account->store);
        screens::ShellState shell;
        // A session with a 20 ms timing; the QTRY waits below poll until its work has run.
        screens::NotesSession session(notes, shell, screens::NotesSession::Timing{std::chrono::milliseconds(20)});
        session.prepareOnAppear();
        session.startNewNote();
        // Only the first creation POST fails, with 503; the retry triggered by editBody at 157
        // reaches the database.
        m_documents->failNext("POST", u"users/"_s + m_uid + u"/notes"_s, HttpReply::json(503, QJsonObject()));
        session.editTitle(u"Offline"_s);

        // Kept by the store: listed first, open in the editor, its banner shown.
        QTRY_VERIFY(session.selectedID() && AppDataStore::isPendingNoteID(*session.selectedID()));
        // The pending id is kept, so the mapping to the real id can be checked below.
        const QString pendingID = *session.selectedID();
        QCOMPARE(notes.notes().first().id, pendingID);
        QCOMPARE(session.bannerMessage(),
                 std::optional(screens::FormMessage{u"Your note isn't saved yet: Firestore request failed."_s, true}));
        // The failure shows only in the session's banner; the account store's own message stays
        // empty.
        QCOMPARE(m_account->store.errorMessage(), std::nullopt);

        // Typing on sends it again at once; once created the editor stays on it.
        session.editBody(u"more"_s);
        QTRY_VERIFY(session.selectedID() && !AppDataStore::isPendingNoteID(*session.selectedID()));
        const QString id = *session.selectedID();
        // createdNoteID maps the pending id to the id the database gave, the one the editor now
        // follows.
        QCOMPARE(notes.createdNoteID(pendingID), std::optional(id));
        QTRY_VERIFY(!notes.hasPendingWrites());
        // Title and body are stored joined by a newline: "Offline" + "\n" + "more".
        QCOMPARE(m_documents->fields(notePath(id))->value(u"text"_s).toObject().value(u"stringValue"_s).toString(),
                 u"Offline\nmore"_s);
        QCOMPARE(session.bannerMessage(), std::nullopt);
        QCOMPARE(session.titleDraft(), u"Offline"_s);
    }

    void changesAndDeletionsArePendingWritesUntilTheDatabaseAnswers()
    {
        AppDataNotesStore notes(m_account->store);
        // n1, the only seeded note.
        const RuvedNote note = notes.notes().first();

        // The list shows the change at once, while the write is still pending.
        notes.updateNote(note, u"Changed"_s);
        QVERIFY(notes.hasPendingWrites());
        QCOMPARE(notes.notes().first().text, u"Changed"_s);
        QTRY_VERIFY(!notes.hasPendingWrites());
        QCOMPARE(m_documents->fields(notePath(note.id))->value(u"text"_s).toObject().value(u"stringValue"_s).toString(),
                 u"Changed"_s);

        // Deletion also empties the list before the database answers, and the document is gone
        // once it does.
        notes.deleteNote(note);
        QVERIFY(notes.hasPendingWrites());
        QVERIFY(notes.notes().isEmpty());
        QTRY_VERIFY(!notes.hasPendingWrites());
        QVERIFY(!m_documents->fields(notePath(note.id)));
    }
};

// No GUI application is needed; the stores and session run on the event loop alone.
QTEST_GUILESS_MAIN(TestAppDataScreens)
#include "tst_app_data_screens.moc"
