/*
 * Tests the notes screen's logic without widgets. The NoteDrafts functions are checked directly:
 * search filtering, grouping by creation time into dated sections, and splitting a note's text
 * into a title and a body and composing it back. NotesSession is driven against a FakeNotesStore
 * and a ShellState. Edits start an autosave after a short quiet interval, while choosing, deleting
 * or leaving a note writes them at once. Creations can be held, completed, refused or failed by
 * the fake, and the tests check that each new note is created once and still gets the text typed
 * meanwhile. The store's finishingWrites and keepingUnsentEdits signals and the banners for failed
 * writes, refusals and creations are covered too.
 */
#include "Tavi_Ruved/screens/ShellState.h"
#include "Tavi_Ruved/screens/notes/NotesSession.h"
#include "Tavi_Ruved/screens/notes/fake/FakeNotesStore.h"

#include <QTest>

#include <ctime>

using namespace tavi;
using namespace tavi::screens;
using namespace Qt::StringLiterals;
namespace drafts = tavi::screens::NoteDrafts;

namespace {

// A 20 ms timing keeps the waits for an autosave short.
constexpr NotesSession::Timing fast{std::chrono::milliseconds(20)};

// Default creation time for notes whose tests do not date them.
const QDateTime created = QDateTime(QDate(2026, 3, 1), QTime(9, 0));

RuvedNote note(const QString &id, const QString &text, const QDateTime &at = created)
{
    return {id, text, at};
}

// A notes screen without widgets: the store, the shell's selection and the session.
struct SessionFixture {
    // The store is filled before prepareOnAppear, as a screen appearing on existing notes would
    // find them, and the session picks its note from that list.
    explicit SessionFixture(QList<RuvedNote> notes = {})
    {
        store.setNotes(std::move(notes));
        session->prepareOnAppear();
    }
    // Looks a note up in the store by id. An id the store does not hold gives a
    // default-constructed note.
    RuvedNote stored(const QString &id) const
    {
        for (const RuvedNote &n : store.notes()) {
            if (n.id == id)
                return n;
        }
        return {};
    }
    // A new note titled `title` whose creation the store holds; false if it never starts.
    [[nodiscard]] bool holdCreationOf(const QString &title)
    {
        // With creations held, the request stays open until the test completes, refuses or fails
        // it.
        store.holdCreations = true;
        session->editTitle(title);
        // Typing a title into a new note starts its creation. The wait gives up after QTest's
        // default timeout and returns false, which the caller must check.
        return QTest::qWaitFor([&] { return store.pendingCreations() == 1; });
    }
    // Lets the autosave fire, observed rather than timed.
    bool autosaveFired()
    {
        // The pending flag clears once the autosave has run, so waiting on it avoids guessing the
        // timer's length. The result is false if it never clears in time.
        return QTest::qWaitFor([&] { return !session->isAutosavePending(); });
    }

    FakeNotesStore store;
    ShellState shell;
    // Declared after store and shell so both exist when it is built. It is held by pointer so a
    // test can destroy or replace the session while the store lives on.
    std::unique_ptr<NotesSession> session = std::make_unique<NotesSession>(store, shell, fast);
};

using TextPairs = QList<QPair<QString, QString>>;

// Turns a braced list into TextPairs, so that QCOMPARE sees the same type on both sides.
TextPairs updatePairs(std::initializer_list<QPair<QString, QString>> pairs)
{
    return pairs;
}

} // namespace

class TestNotesSession : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // A fixed zone makes local midnights and the summer-time change in the section tests the
        // same on every machine. tzset makes the C library read the new TZ.
        qputenv("TZ", "Europe/Berlin");
        tzset();
    }

    void theQueryKeepsMatchingNotesInOrder_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("ids");
        // A query of only spaces and a line break counts as blank.
        QTest::newRow("a blank query keeps every note") << u" \n "_s << QStringList{u"a"_s, u"b"_s, u"c"_s};
        // Matching ignores case: MILK finds "- milk" in a's body and "Milk run" in c.
        QTest::newRow("capitals find lower case") << u"MILK"_s << QStringList{u"a"_s, u"c"_s};
        QTest::newRow("the title line is searched too") << u"shopping"_s << QStringList{u"a"_s};
        QTest::newRow("a query matching nothing keeps nothing") << u"zebra"_s << QStringList{};
    }
    void theQueryKeepsMatchingNotesInOrder()
    {
        QFETCH(QString, query);
        QFETCH(QStringList, ids);
        const QList<RuvedNote> notes{note(u"a"_s, u"Shopping\n- milk"_s), note(u"b"_s, u"Ideas"_s),
                                     note(u"c"_s, u"Milk run"_s)};
        QStringList kept;
        // The kept notes come out in the order they went in.
        for (const RuvedNote &n : drafts::filteredNotes(notes, query))
            kept.append(n.id);
        QCOMPARE(kept, ids);
    }

    void notesFallIntoDatedSections_data()
    {
        QTest::addColumn<QDateTime>("createdAt");
        QTest::addColumn<QString>("section");
        // Now is 31 March 2026, noon in Berlin; summer time began on the 29th, so the week
        // back starts on a winter-time midnight.
        QTest::newRow("just after midnight today is today")
            << QDateTime(QDate(2026, 3, 31), QTime(0, 0, 1)) << u"Today"_s;
        QTest::newRow("late yesterday is yesterday") << QDateTime(QDate(2026, 3, 30), QTime(23, 59)) << u"Yesterday"_s;
        QTest::newRow("the first second of the week back is in the week")
            << QDateTime(QDate(2026, 3, 24), QTime(0, 0)) << u"Previous 7 Days"_s;
        QTest::newRow("a second before the week back is earlier")
            << QDateTime(QDate(2026, 3, 23), QTime(23, 59, 59)) << u"Earlier"_s;
        // A creation time after now is not Today. It lands in Previous 7 Days.
        QTest::newRow("a date in the future is in the week")
            << QDateTime(QDate(2026, 4, 2), QTime(8, 0)) << u"Previous 7 Days"_s;
    }
    void notesFallIntoDatedSections()
    {
        QFETCH(QDateTime, createdAt);
        QFETCH(QString, section);
        // Now is fixed rather than read from the clock, so each row lands in the same section on
        // every run.
        const QDateTime now(QDate(2026, 3, 31), QTime(12, 0));
        const QList<drafts::NoteSection> sections = drafts::sections({note(u"a"_s, u"x"_s, createdAt)}, now);
        QCOMPARE(sections.size(), 1);
        QCOMPARE(sections.first().title, section);
    }

    void sectionsKeepTheirFixedOrderAndSkipEmptyOnes()
    {
        const QDateTime now(QDate(2026, 3, 31), QTime(12, 0));
        // The notes just made and one hour old fall into Today, and those 30 and 40 days old into
        // Earlier. Yesterday and Previous 7 Days stay empty.
        const QList<drafts::NoteSection> sections =
            drafts::sections({note(u"1"_s, u"x"_s, now.addDays(-30)), note(u"2"_s, u"x"_s, now),
                              note(u"3"_s, u"x"_s, now.addDays(-40)), note(u"4"_s, u"x"_s, now.addSecs(-3600))},
                             now);
        // Empty sections are left out, leaving two, with Today first.
        QCOMPARE(sections.size(), 2);
        QCOMPARE(sections[0].title, u"Today"_s);
        QCOMPARE(sections[0].notes.size(), 2);
        // Note 2 comes before note 4 in Today, as in the input, and note 3 follows note 1 in
        // Earlier.
        QCOMPARE(sections[0].notes[0].id, u"2"_s);
        QCOMPARE(sections[1].title, u"Earlier"_s);
        QCOMPARE(sections[1].notes[1].id, u"3"_s);
    }

    void aNoteSplitsIntoTitleAndBody_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("body");
        // A text of only whitespace has no title line, so both parts are empty.
        QTest::newRow("only blank lines give nothing") << u"\n  \n\t"_s << QString() << QString();
        QTest::newRow("blank lines after the title go") << u"T\n\n\nB"_s << u"T"_s << u"B"_s;
        // The title is the first non-blank line with its outer spaces trimmed. Markdown in it is
        // kept, not stripped.
        QTest::newRow("the title line is kept as written")
            << u"  ## Title: *Plan* \nbody"_s << u"## Title: *Plan*"_s << u"body"_s;
        QTest::newRow("a long title line is not cut") << QString(150, u'a') << QString(150, u'a') << QString();
        // Only the blank lines between the title and the body are removed; those ending the body
        // stay.
        QTest::newRow("trailing blank lines of the body stay") << u"T\nB\n\n"_s << u"T"_s << u"B\n\n"_s;
        // The CR before the title's line break is dropped, while line ends inside the body keep
        // their CR.
        QTest::newRow("a CR LF line end is no part of the title")
            << u"Title\r\n\r\nBody\r\nmore"_s << u"Title"_s << u"Body\r\nmore"_s;
        QTest::newRow("blank CR LF lines before the title are blank")
            << u"\r\n \r\nTitle \r\nB"_s << u"Title"_s << u"B"_s;
    }
    void aNoteSplitsIntoTitleAndBody()
    {
        QFETCH(QString, text);
        QFETCH(QString, title);
        QFETCH(QString, body);
        QCOMPARE(drafts::loadNote(text), (drafts::Draft{title, body}));
    }

    void titleAndBodyComposeTheNote_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("text");
        // The title loses its outer spaces and the body the line breaks around it, so " T " and
        // "\nB\n" join as T, a line break and B.
        QTest::newRow("title and body") << u" T "_s << u"\nB\n"_s << u"T\nB"_s;
        // A blank title is replaced by Untitled Note only when there is a body.
        QTest::newRow("a blank title with a body is untitled") << u"  "_s << u"B"_s << u"Untitled Note\nB"_s;
        QTest::newRow("a title alone") << u"T"_s << u"\n\n"_s << u"T"_s;
        QTest::newRow("both empty give nothing") << QString() << QString() << QString();
        // Only line breaks are trimmed from the body. The two spaces marking a nested item stay.
        QTest::newRow("the body keeps its leading spaces") << u"T"_s << u"  - nested"_s << u"T\n  - nested"_s;
    }
    void titleAndBodyComposeTheNote()
    {
        QFETCH(QString, title);
        QFETCH(QString, body);
        QFETCH(QString, text);
        QCOMPARE(drafts::composedNoteText({title, body}), text);
    }

    void withNoNotesTheScreenStartsANewNote()
    {
        SessionFixture f;
        // With an empty store the session is on a new, unsaved note, with nothing selected and
        // empty drafts.
        QVERIFY(f.session->isCreatingNew());
        QCOMPARE(f.session->selectedID(), std::nullopt);
        QVERIFY(f.session->titleDraft().isEmpty() && f.session->draft().isEmpty());
    }

    void appearingSelectsTheNewestNoteWithoutSaving()
    {
        // The title line is shown as written, hashes and stars included, and the blank line after
        // it is gone from the body.
        SessionFixture f({note(u"b"_s, u"# Plan: *Q3*\n\nbody"_s), note(u"a"_s, u"older"_s)});
        QCOMPARE(f.session->selectedID(), u"b"_s);
        QCOMPARE(f.session->titleDraft(), u"# Plan: *Q3*"_s);
        QCOMPARE(f.session->draft(), u"body"_s);
        QVERIFY(!f.session->isAutosavePending());
        // Nothing was edited, so saving writes nothing.
        f.session->saveDraft();
        QVERIFY(f.store.updates.isEmpty());
    }

    void anEditIsSavedAfterTheQuietInterval()
    {
        SessionFixture f({note(u"a"_s, u"T\nbody"_s)});
        // An edit only schedules the save. The store sees it once the quiet interval passes.
        f.session->editBody(u"body more"_s);
        QVERIFY(f.session->isAutosavePending());
        QVERIFY(f.autosaveFired());
        // The update carries the whole composed text, title line and body, not just the body.
        QCOMPARE(f.store.updates, updatePairs({{u"a"_s, u"T\nbody more"_s}}));
    }

    void restoringTheStoredTextBeforeTheSaveWritesNothing()
    {
        SessionFixture f({note(u"a"_s, u"T\nbody"_s)});
        f.session->editBody(u"bodyx"_s);
        // Typing back the stored body cancels the scheduled save, because the composed text equals
        // the stored one again.
        f.session->editBody(u"body"_s);
        QVERIFY(!f.session->isAutosavePending());
        f.session->saveDraft();
        QVERIFY(f.store.updates.isEmpty());
    }

    void clearingANoteSavesNothing()
    {
        SessionFixture f({note(u"a"_s, u"T\nbody"_s)});
        // Clearing both drafts composes an empty text, which is neither scheduled nor written, so
        // the stored text stays.
        f.session->editTitle(QString());
        f.session->editBody(QString());
        QVERIFY(!f.session->isAutosavePending());
        f.session->saveDraft();
        QVERIFY(f.store.updates.isEmpty());
        QCOMPARE(f.stored(u"a"_s).text, u"T\nbody"_s);
    }

    void choosingAnotherNoteSavesTheEditAtOnce()
    {
        SessionFixture f({note(u"b"_s, u"B"_s), note(u"a"_s, u"A"_s)});
        f.session->editTitle(u"B2"_s);
        // Choosing another note writes the edit without waiting for the interval, cancels the
        // timer and loads the chosen note's drafts.
        f.session->selectNote(f.stored(u"a"_s));
        QCOMPARE(f.store.updates, updatePairs({{u"b"_s, u"B2"_s}}));
        QVERIFY(!f.session->isAutosavePending());
        QCOMPARE(f.session->titleDraft(), u"A"_s);
    }

    void leavingSavesTheEditAtOnce()
    {
        SessionFixture f({note(u"a"_s, u"A"_s)});
        f.session->editBody(u"more"_s);
        // saveDraft writes a pending edit at once, as leaving the screen does.
        f.session->saveDraft();
        QCOMPARE(f.store.updates, updatePairs({{u"a"_s, u"A\nmore"_s}}));
    }

    void deletingAnotherNoteSavesTheEditFirstAndSelectsTheNewest()
    {
        SessionFixture f({note(u"c"_s, u"C"_s), note(u"b"_s, u"B"_s), note(u"a"_s, u"A"_s)});
        f.session->selectNote(f.stored(u"a"_s));
        f.session->editBody(u"typed"_s);
        // The edit to a is saved before b is deleted. Afterwards the session opens c, the first
        // listed note, rather than staying on a.
        f.session->deleteNote(f.stored(u"b"_s));
        QCOMPARE(f.store.updates, updatePairs({{u"a"_s, u"A\ntyped"_s}}));
        QCOMPARE(f.store.deletions, QStringList{u"b"_s});
        QCOMPARE(f.session->selectedID(), u"c"_s);
        QCOMPARE(f.session->titleDraft(), u"C"_s);
        QVERIFY(!f.session->isAutosavePending());
    }

    void deletingANoteWhileANewOneIsTypedCreatesTheNewOne()
    {
        SessionFixture f({note(u"a"_s, u"A"_s)});
        f.session->startNewNote();
        f.session->editTitle(u"Fresh"_s);
        // The typed new note is created before the deletion goes ahead. The creation finishes
        // later, hence the retrying compare.
        f.session->deleteNote(f.stored(u"a"_s));
        QCOMPARE(f.store.creations, QStringList{u"Fresh"_s});
        QTRY_COMPARE(f.store.notes().size(), 1);
        QCOMPARE(f.store.notes().first().text, u"Fresh"_s);
    }

    void deletingTheEditedNoteDropsItsEdit()
    {
        SessionFixture f({note(u"b"_s, u"B"_s), note(u"a"_s, u"A"_s)});
        // The edit belongs to b itself, so deleting b discards it instead of writing it, and a is
        // opened.
        f.session->editBody(u"typed"_s);
        f.session->deleteNote(f.stored(u"b"_s));
        QVERIFY(f.store.updates.isEmpty());
        QVERIFY(!f.session->isAutosavePending());
        QCOMPARE(f.session->selectedID(), u"a"_s);
    }

    void deletingTheLastNoteStartsAnEmptyNewNote()
    {
        SessionFixture f({note(u"a"_s, u"A"_s)});
        // With no note left, the session falls back to an empty new note.
        f.session->deleteNote(f.stored(u"a"_s));
        QVERIFY(f.session->isCreatingNew());
        QCOMPARE(f.session->selectedID(), std::nullopt);
        QVERIFY(f.session->titleDraft().isEmpty());
    }

    void aVoiceNoteArrivingSavesThePendingEditFirst()
    {
        SessionFixture f({note(u"a"_s, u"A"_s)});
        f.session->editBody(u"typed"_s);
        // The voice note is listed before showCreatedNote is called, so the session can load its
        // text.
        f.store.setNotes({note(u"voice"_s, u"Spoken\nwords"_s), f.stored(u"a"_s)});
        f.session->showCreatedNote(u"voice"_s);
        // The typed edit is written to a first. Then the voice note is opened with its first line
        // as the title.
        QCOMPARE(f.store.updates, updatePairs({{u"a"_s, u"A\ntyped"_s}}));
        QCOMPARE(f.session->selectedID(), u"voice"_s);
        QCOMPARE(f.session->titleDraft(), u"Spoken"_s);
        QVERIFY(!f.session->isCreatingNew());
    }

    void aVoiceNoteNotYetListedKeepsTheDrafts()
    {
        SessionFixture f;
        f.session->editTitle(u"Typed"_s);
        f.store.holdCreations = true;
        // An id the store does not list yet is still selected, but the drafts typed so far are
        // left in place.
        f.session->showCreatedNote(u"unknown"_s);
        QCOMPARE(f.session->selectedID(), u"unknown"_s);
        QCOMPARE(f.session->titleDraft(), u"Typed"_s);
        QVERIFY(!f.session->isCreatingNew());
    }

    // A read of the list older than the note, or a deletion elsewhere, leaves the open note
    // out of the list: what is typed into it is written to it all the same (the store tells
    // when the service no longer has it), and it is never created as a new note.
    void theOpenNoteLeftOutOfTheListStillGetsWhatIsTyped_data()
    {
        QTest::addColumn<bool>("autosave");
        QTest::newRow("saved after the quiet interval") << true;
        QTest::newRow("saved on leaving") << false;
    }
    void theOpenNoteLeftOutOfTheListStillGetsWhatIsTyped()
    {
        QFETCH(bool, autosave);
        SessionFixture f({note(u"a"_s, u"A"_s), note(u"b"_s, u"B"_s)});
        // The list is replaced so that a no longer appears in it, while a stays open in the
        // session.
        f.store.setNotes({note(u"b"_s, u"B"_s)});
        f.session->editBody(u"typed"_s);
        if (autosave)
            QVERIFY(f.autosaveFired());
        else
            f.session->saveDraft();
        // The edit goes to a as an update on either path.
        QCOMPARE(f.store.updates, updatePairs({{u"a"_s, u"A\ntyped"_s}}));
        // Written once: the text it was given is what it holds now.
        f.session->saveDraft();
        // The second save finds nothing changed since the write.
        QCOMPARE(f.store.updates.size(), 1);
        f.session->editBody(u"typed more"_s);
        QVERIFY(f.autosaveFired());
        // Later edits go to a as well, and nothing is ever sent as a creation.
        QCOMPARE(f.store.updates.last(), (QPair<QString, QString>{u"a"_s, u"A\ntyped more"_s}));
        QVERIFY(f.store.creations.isEmpty());

        // A screen opened anew on it never loaded its text: nothing typed there replaces it.
        f.session = std::make_unique<NotesSession>(f.store, f.shell, fast);
        f.session->prepareOnAppear();
        f.session->editTitle(u"Typed"_s);
        f.session->saveDraft();
        QCOMPARE(f.store.updates.size(), 2);
        QVERIFY(f.store.creations.isEmpty());
        // The fresh session still switches notes normally.
        f.session->selectNote(f.stored(u"b"_s));
        QCOMPARE(f.session->selectedID(), u"b"_s);
    }

    void aNewNoteIsCreatedOnceWhatever()
    {
        SessionFixture f;
        f.store.holdCreations = true;
        f.session->editTitle(u"First"_s);
        // The first creation is now waiting in the store.
        QTRY_COMPARE(f.store.pendingCreations(), 1);
        QVERIFY(f.session->isCreatingNote());
        // The new-note button, then typing into the next note while the first is created.
        f.session->startNewNote();
        // Pressing new note twice while the first is being created starts no further creation.
        f.session->startNewNote();
        QCOMPARE(f.store.creations, QStringList{u"First"_s});
        f.session->editTitle(u"Second"_s);
        // The autosave runs for Second but does not create it while First is still on its way.
        QVERIFY(f.autosaveFired());
        QCOMPARE(f.store.creations, QStringList{u"First"_s});
        f.store.holdCreations = false;
        // Releasing the hold lets the first creation finish, after which Second is created on its
        // own.
        f.store.completeCreation();
        // The first note is not adopted by the second one's editor, which now gets its own.
        QTRY_COMPARE(f.store.creations, (QStringList{u"First"_s, u"Second"_s}));
        // The session ends up on the second note the store created.
        QTRY_COMPARE(f.session->selectedID(), u"note-2"_s);
        QCOMPARE(f.store.notes().size(), 2);
    }

    void typingDuringACreationNeverCancelsItAndIsSavedAfter()
    {
        SessionFixture f;
        f.store.holdCreations = true;
        // The title alone starts the creation. The body typed afterwards is not sent with it.
        f.session->editTitle(u"Trip"_s);
        QTRY_COMPARE(f.store.pendingCreations(), 1);
        f.session->editBody(u"- passport"_s);
        // Autosaves during the creation must neither start another creation nor cancel the pending
        // one.
        QVERIFY(f.autosaveFired());
        f.session->editBody(u"- passport\n- tickets"_s);
        QVERIFY(f.autosaveFired());
        QCOMPARE(f.store.pendingCreations(), 1);
        f.store.completeCreation();
        // Once the note is created it is selected, and the creating state ends.
        QTRY_COMPARE(f.session->selectedID(), u"note-1"_s);
        QVERIFY(!f.session->isCreatingNote());
        QVERIFY(f.autosaveFired());
        QCOMPARE(f.store.creations, QStringList{u"Trip"_s});
        // The text typed during the creation arrives as a single update to the created note,
        // holding the title and the full body.
        QCOMPARE(f.store.updates, updatePairs({{u"note-1"_s, u"Trip\n- passport\n- tickets"_s}}));
    }

    void leavingANoteBeingCreatedSavesItsNewerTextIntoIt()
    {
        SessionFixture f({note(u"a"_s, u"A"_s)});
        f.session->startNewNote();
        f.store.holdCreations = true;
        f.session->editTitle(u"Trip"_s);
        QTRY_COMPARE(f.store.pendingCreations(), 1);
        f.session->editBody(u"more"_s);
        // Leaving while the creation is pending. The newer body must still reach the created note.
        f.session->selectNote(f.stored(u"a"_s));
        f.store.completeCreation();
        QTRY_COMPARE(f.store.updates, updatePairs({{u"note-1"_s, u"Trip\nmore"_s}}));
        // No adoption: the user is on another note now; the new one is listed.
        QCOMPARE(f.session->selectedID(), u"a"_s);
        QCOMPARE(f.store.notes().first().text, u"Trip\nmore"_s);
    }

    void aCreationTheStoreCouldNotKeepShowsItsErrorKeepsTheTextAndRetries()
    {
        SessionFixture f;
        QVERIFY(f.holdCreationOf(u"Offline"_s));
        f.store.refuseCreation(u"The network connection was lost."_s);
        QTRY_VERIFY(f.session->saveMessage().has_value());
        // The save message repeats the text the store gave.
        QCOMPARE(*f.session->saveMessage(), (FormMessage{u"The network connection was lost."_s, true}));
        QVERIFY(!f.session->isCreatingNote());
        // The session is back on a new, uncreated note with the typed title kept, so nothing typed
        // is lost.
        QVERIFY(f.session->isCreatingNew());
        QCOMPARE(f.session->titleDraft(), u"Offline"_s);
        f.store.holdCreations = false;
        // With holding off, the next edit starts a second creation, which completes at once.
        f.session->editBody(u"again"_s);
        QTRY_COMPARE(f.session->selectedID(), u"note-1"_s);
        QCOMPARE(f.store.creations.size(), 2);
        // A later autosave creation clears the error.
        QCOMPARE(f.session->saveMessage(), std::nullopt);
    }

    void aFailedCreationIsKeptEditedAndFollowedOnceCreated()
    {
        SessionFixture f;
        QVERIFY(f.holdCreationOf(u"Offline"_s));
        f.session->editBody(u"typed meanwhile"_s);
        QVERIFY(f.autosaveFired());
        // Unlike a refusal, a failed creation is kept by the store under a temporary id that the
        // session moves onto.
        f.store.failCreation(u"The network connection was lost."_s);
        // The store keeps it: the editor is on it, and its banner says it is not saved.
        QTRY_COMPARE(f.session->selectedID(), u"pending-1"_s);
        QVERIFY(!f.session->isCreatingNew());
        QVERIFY(!f.session->isCreatingNote());
        QCOMPARE(f.session->bannerMessage(),
                 std::optional(FormMessage{u"Your note isn't saved yet: The network connection was lost."_s, true}));
        // The body typed during the creation reaches the kept note as an ordinary update.
        QTRY_COMPARE(f.store.updates, updatePairs({{u"pending-1"_s, u"Offline\ntyped meanwhile"_s}}));

        // When the kept note is finally created, the session follows it to its new id and keeps
        // its drafts.
        f.store.createKeptNote();
        QCOMPARE(f.session->selectedID(), u"note-1"_s);
        QCOMPARE(f.session->titleDraft(), u"Offline"_s);
        QCOMPARE(f.session->draft(), u"typed meanwhile"_s);
        QCOMPARE(f.session->bannerMessage(), std::nullopt);
        f.session->editBody(u"typed after"_s);
        QVERIFY(f.autosaveFired());
        QCOMPARE(f.store.updates.last(), (QPair<QString, QString>{u"note-1"_s, u"Offline\ntyped after"_s}));
        // All later edits are updates, and only the first creation was ever sent.
        QCOMPARE(f.store.creations, QStringList{u"Offline"_s});
    }

    void aKeptNoteCreatedWhileTheScreenWasAwayIsSelectedWhenItComesBack()
    {
        SessionFixture f;
        QVERIFY(f.holdCreationOf(u"Offline"_s));
        f.store.failCreation(u"Offline."_s);
        QTRY_COMPARE(f.session->selectedID(), u"pending-1"_s);
        // The session is destroyed before the kept note is created, so only a later screen can
        // learn the new id.
        f.session.reset();
        f.store.createKeptNote();
        f.session = std::make_unique<NotesSession>(f.store, f.shell, fast);
        f.session->prepareOnAppear();
        // The new session opens on the created note, not on the temporary id it had.
        QCOMPARE(f.session->selectedID(), u"note-1"_s);
        QCOMPARE(f.session->titleDraft(), u"Offline"_s);
    }

    void aCreationFinishingAfterTheScreenIsGoneTouchesOnlyTheStore()
    {
        SessionFixture f;
        f.store.holdCreations = true;
        f.session->editTitle(u"Trip"_s);
        QTRY_COMPARE(f.store.pendingCreations(), 1);
        f.session->editBody(u"more"_s);
        f.session->saveDraft();
        // The pending edit was saved during the creation, and the session is gone before the
        // creation completes.
        f.session.reset();
        f.store.completeCreation();
        QTRY_COMPARE(f.store.updates, updatePairs({{u"note-1"_s, u"Trip\nmore"_s}}));
        // With no session left, the shell's selection is not touched when the creation finishes.
        QCOMPARE(f.shell.selectedNoteID(), std::nullopt);
    }

    void theStoreFinishingItsWritesTakesThePendingEditAtOnce()
    {
        SessionFixture f({note(u"a"_s, u"A"_s)});
        f.session->editBody(u"last words"_s);
        // The signal is handled at once, without waiting for the event loop or the timer.
        Q_EMIT f.store.finishingWrites();
        QCOMPARE(f.store.updates, updatePairs({{u"a"_s, u"A\nlast words"_s}}));
        QVERIFY(!f.session->isAutosavePending());
    }

    void theStoreFinishingItsWritesDuringACreationSavesTheNewerTextIntoIt()
    {
        SessionFixture f;
        f.store.holdCreations = true;
        f.session->editTitle(u"Draft"_s);
        QTRY_COMPARE(f.store.pendingCreations(), 1);
        f.session->editBody(u"more"_s);
        // Flushing during a creation must not start another one. The newer text waits for the
        // created note.
        Q_EMIT f.store.finishingWrites();
        QCOMPARE(f.store.creations, QStringList{u"Draft"_s});
        // The screen may be gone by the time the creation is answered.
        f.session.reset();
        f.store.completeCreation();
        // The store writes the newer text into the note once it is created, with no session alive.
        QTRY_COMPARE(f.store.updates, updatePairs({{u"note-1"_s, u"Draft\nmore"_s}}));
    }

    // The app ends without its event loop: the editor's text goes to the store at once, a
    // new note's as one to keep rather than a creation that would wait for the loop.
    void theAppEndingHandsTheEditorsTextOverAtOnce_data()
    {
        QTest::addColumn<QString>("editor");
        QTest::addColumn<TextPairs>("updated");
        QTest::addColumn<TextPairs>("keptNew");
        QTest::newRow("a listed note being edited")
            << u"edit"_s << updatePairs({{u"a"_s, u"A\nlast words"_s}}) << TextPairs();
        QTest::newRow("a new note being typed")
            << u"new"_s << TextPairs() << updatePairs({{u"Trip\nlast words"_s, QString()}});
        QTest::newRow("a new note typed on while its creation is on its way")
            << u"creating"_s << TextPairs() << updatePairs({{u"Trip\nlast words"_s, u"Trip"_s}});
    }
    void theAppEndingHandsTheEditorsTextOverAtOnce()
    {
        QFETCH(QString, editor);
        QFETCH(TextPairs, updated);
        QFETCH(TextPairs, keptNew);
        SessionFixture f({note(u"a"_s, u"A"_s)});
        // A row either edits the listed note a, types into a new note, or types into a new note
        // whose creation is held.
        if (editor != u"edit"_s) {
            f.session->startNewNote();
            if (editor == u"creating"_s)
                QVERIFY(f.holdCreationOf(u"Trip"_s));
            else
                f.session->editTitle(u"Trip"_s);
        }
        f.session->editBody(u"last words"_s);

        // The signal is emitted directly and nothing waits afterwards, so everything checked below
        // happened during it.
        Q_EMIT f.store.keepingUnsentEdits();

        QCOMPARE(f.store.updates, updated);
        // A new note's text goes to keptUnsent, paired with the text of a creation already under
        // way, or with an empty string when there is none.
        QCOMPARE(f.store.keptUnsent, keptNew);
        // No creation is started: it would wait for the loop.
        QCOMPARE(f.store.creations, editor == u"creating"_s ? QStringList{u"Trip"_s} : QStringList());
    }

    void aFailedWriteIsShownUntilItsNoteIsWritten_data()
    {
        QTest::addColumn<bool>("deletion");
        QTest::addColumn<QString>("text");
        QTest::newRow("a change that did not get through")
            << false << u"Your note isn't saved yet: Firestore request failed."_s;
        QTest::newRow("a deletion that did not get through")
            << true << u"The note isn't deleted yet: Firestore request failed."_s;
    }
    void aFailedWriteIsShownUntilItsNoteIsWritten()
    {
        QFETCH(bool, deletion);
        QFETCH(QString, text);
        SessionFixture f({note(u"a"_s, u"A"_s)});
        int changes = 0;
        // Counts changed emissions, so the test can check how often a write failure notifies.
        connect(f.session.get(), &NotesSession::changed, f.session.get(), [&changes] { ++changes; });
        f.store.setWriteFailure(NotesStore::WriteFailure{deletion, u"Firestore request failed."_s});
        // Setting the failure emits changed once.
        QCOMPARE(changes, 1);
        // A failed change and a failed deletion get different prefixes before the store's error
        // text.
        QCOMPARE(f.session->bannerMessage(), std::optional(FormMessage{text, true}));
        f.store.setWriteFailure(std::nullopt);
        // Clearing the failure removes the banner.
        QCOMPARE(f.session->bannerMessage(), std::nullopt);
    }

    void aRefusedNoteSaysSoOnItsOwnBannerAlone()
    {
        SessionFixture f({note(u"pending-1"_s, u"Too long"_s), note(u"a"_s, u"A"_s)});
        // The refused note is first in the list, so it is opened on appearing.
        QCOMPARE(f.session->selectedID(), u"pending-1"_s);
        f.store.setWriteFailure(NotesStore::WriteFailure{false, u"Offline."_s});
        f.store.setRefusal(u"pending-1"_s, u"Too big."_s);
        const FormMessage refused{
            u"The service refused this note: Too big. It stays on this computer until you delete it."_s, true};
        // A refusal of the open note outranks the general write failure.
        QCOMPARE(f.session->bannerMessage(), std::optional(refused));
        f.session->selectNote(f.stored(u"a"_s));
        // On another note, the write failure banner shows instead.
        QCOMPARE(f.session->bannerMessage(),
                 std::optional(FormMessage{u"Your note isn't saved yet: Offline."_s, true}));
        f.store.setWriteFailure(std::nullopt);
        QCOMPARE(f.session->bannerMessage(), std::nullopt);
        f.session->selectNote(f.stored(u"pending-1"_s));
        // Coming back to the refused note shows its refusal again, even though the write failure
        // is gone.
        QCOMPARE(f.session->bannerMessage(), std::optional(refused));
    }

    void aFailedCreationOutranksAFailedWrite()
    {
        SessionFixture f;
        f.store.holdCreations = true;
        f.store.setWriteFailure(NotesStore::WriteFailure{false, u"Offline."_s});
        f.session->editTitle(u"Draft"_s);
        QTRY_COMPARE(f.store.pendingCreations(), 1);
        f.store.refuseCreation(u"Couldn't create."_s);
        // The banner shows the refused creation's message, not the write failure set earlier.
        QTRY_COMPARE(f.session->bannerMessage(), std::optional(FormMessage{u"Couldn't create."_s, true}));
    }
};

QTEST_GUILESS_MAIN(TestNotesSession)
#include "tst_notes_session.moc"
