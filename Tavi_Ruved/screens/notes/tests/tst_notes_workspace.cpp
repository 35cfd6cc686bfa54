/*
 * Qt Test suite that drives the notes workspace on screen over a fake store, a fake recording
 * controller and share callbacks that only record what they receive. Each test builds a
 * WorkspaceFixture, which shows the workspace at a fixed size and waits for it to become active.
 * The test then acts through real key and mouse events and checks four things: the session's
 * selection, the pane's widgets, the updates, creations and deletions the store logged, and pixel
 * colours in grabbed images. Data-driven tests pair a _data slot with its test through QFETCH.
 */
#include "Tavi_Ruved/screens/MainAppShell.h"
#include "Tavi_Ruved/screens/ShellState.h"
#include "Tavi_Ruved/screens/controls/AppPalette.h"
#include "Tavi_Ruved/screens/controls/EmptyState.h"
#include "Tavi_Ruved/screens/controls/MessageBanner.h"
#include "Tavi_Ruved/screens/controls/Semantic.h"
#include "Tavi_Ruved/screens/notes/MarkdownNoteEditor.h"
#include "Tavi_Ruved/screens/notes/NoteEditorPane.h"
#include "Tavi_Ruved/screens/notes/NoteListRow.h"
#include "Tavi_Ruved/screens/notes/NoteListView.h"
#include "Tavi_Ruved/screens/notes/NoteRecordButton.h"
#include "Tavi_Ruved/screens/notes/NoteRecording.h"
#include "Tavi_Ruved/screens/notes/NotesSection.h"
#include "Tavi_Ruved/screens/notes/NotesWorkspace.h"
#include "Tavi_Ruved/screens/notes/fake/FakeNotesStore.h"
#include "Tavi_Ruved/screens/testsupport/ScreenTest.h"
#include "Tavi_Ruved/testsupport/ScreensRig.h"

#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QTemporaryDir>
#include <QToolButton>
#include <QUrlQuery>

using namespace tavi;
using namespace tavi::screens;
using namespace tavi::screens::testing;
using namespace Qt::StringLiterals;

namespace {

// Stands in for the dictation controller: the test sets the phase, target and last created id and
// they are announced through the same signals; start and stop are only counted, so a test can tell
// which one the record button called.
class FakeNoteRecording : public NoteRecording {
public:
    DictationPhase phase() const override { return m_phase; }
    DictationTarget target() const override { return m_target; }
    std::optional<QString> lastCreatedNoteID() const override { return m_created; }
    void startNoteRecording() override { ++starts; }
    void stopNoteRecording() override { ++stops; }

    // Changes phase and target together, then emits stateChanged once, so a listener never sees
    // one updated without the other.
    void set(DictationPhase phase, DictationTarget target)
    {
        m_phase = std::move(phase);
        m_target = target;
        Q_EMIT stateChanged();
    }
    // Stores the id before emitting, so a slot that calls lastCreatedNoteID() during the signal
    // reads the new value.
    void created(const QString &id)
    {
        m_created = id;
        Q_EMIT lastCreatedNoteIDChanged(m_created);
    }

    // Counters read by theRecordButtonFollowsTheController and left at zero elsewhere.
    int starts = 0;
    int stops = 0;

private:
    DictationPhase m_phase;
    // Starts on insertion, a target other than a note, so a fixture starts with no note dictation
    // in progress.
    DictationTarget m_target = DictationTarget::insertion;
    std::optional<QString> m_created;
};

const QSize windowSize{900, 640};
// Taken once, so every note built in a run counts its age back from the same moment.
const QDateTime now = QDateTime::currentDateTime();

// Builds a note dated whole days before now; for example, note("d", "D", 30) is dated thirty days
// before now.
RuvedNote note(const QString &id, const QString &text, int daysAgo = 0)
{
    return {id, text, now.addDays(-daysAgo)};
}

// The notes screen on screen over a fake store, recorder and share targets.
struct WorkspaceFixture {
    // The store is filled before the workspace is built, so the first layout already holds the
    // notes.
    explicit WorkspaceFixture(QList<RuvedNote> notes = {})
    {
        store.setNotes(std::move(notes));
        NotesWorkspace::Options options;
        // Shortens the workspace's timing to 20 ms, so the timed steps the tests wait on with
        // QTRY_ finish within its wait limit.
        options.timing = {std::chrono::milliseconds(20)};
        // Copy, open and save only append what they are given to the lists below; openUrl reports
        // success so the workspace carries on as if a mail client had opened.
        options.share.copyText = [this](const QString &text) { copied.append(text); };
        options.share.openUrl = [this](const QUrl &url) {
            opened.append(url);
            return true;
        };
        // Returns savePath, which is empty until a test sets it before triggering a save.
        options.share.chooseSaveFile = [this](QWidget *, const QString &suggested) {
            suggestedNames.append(suggested);
            return savePath;
        };
        workspace = std::make_unique<NotesWorkspace>(store, recording, shell, options);
        image = show(*workspace, windowSize);
        // Key clicks go to the focused widget, so tests wait for the window to be active; the
        // wait's result is ignored.
        workspace->activateWindow();
        (void)QTest::qWaitForWindowActive(workspace.get());
    }
    NoteEditorPane &pane() const { return *workspace->pane(); }
    NotesSession &session() const { return workspace->session(); }
    // Linear search by id; returns a default-constructed note when none matches.
    RuvedNote stored(const QString &id) const
    {
        for (const RuvedNote &n : store.notes()) {
            if (n.id == id)
                return n;
        }
        return {};
    }
    // Depth-first search by exact text that also descends into submenus, so nested actions such as
    // the heading styles are found; returns the first match, or nullptr when none matches.
    QAction *action(QMenu *menu, const QString &text) const
    {
        for (QAction *a : menu->actions()) {
            if (a->text() == text)
                return a;
            if (a->menu()) {
                if (QAction *inner = action(a->menu(), text))
                    return inner;
            }
        }
        return nullptr;
    }
    // Converts a point in the list's coordinates to the workspace's, rounding to whole pixels,
    // because the images are grabbed from the whole workspace.
    QPoint inWorkspace(const QPointF &listPoint) const
    {
        return workspace->list()->mapTo(workspace.get(), listPoint.toPoint());
    }

    // Declared before workspace, so they are destroyed after it, and the workspace can use them
    // until it is gone.
    FakeNotesStore store;
    FakeNoteRecording recording;
    ShellState shell;
    // Held by pointer so a test can destroy the screen while the store keeps running.
    std::unique_ptr<NotesWorkspace> workspace;
    QImage image;
    QStringList copied;
    QList<QUrl> opened;
    QStringList suggestedNames;
    QString savePath;
};

} // namespace

class TestNotesWorkspace : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // An empty store shows the empty state, counts 0 notes and opens a new note: the record button
    // is shown and the more button is off.
    void anEmptyStoreShowsTheEmptyStateAndANewNote()
    {
        WorkspaceFixture f;
        saveGrab(f.image, u"empty"_s);
        QVERIFY(f.workspace->emptyState()->isVisible());
        QCOMPARE(f.workspace->emptyState()->titleLabel()->text(), u"No notes"_s);
        QCOMPARE(f.workspace->emptyState()->detailLabel()->text(), u"Create notes here and they sync to iOS."_s);
        QCOMPARE(f.workspace->countLabel()->text(), u"0 notes"_s);
        QVERIFY(f.pane().recordButton()->isVisible());
        QVERIFY(!f.pane().moreButton()->isEnabled());
    }

    // The count is of every note in the store: filtering to no matches shows the empty state but
    // still reads "1 notes".
    void theCountIsOfAllNotesWhateverTheSearch()
    {
        WorkspaceFixture f({note(u"a"_s, u"Only note"_s)});
        QCOMPARE(f.workspace->countLabel()->text(), u"1 notes"_s);
        QTest::keyClicks(f.workspace->searchField(), u"zebra"_s);
        QVERIFY(f.workspace->emptyState()->isVisible());
        QCOMPARE(f.workspace->countLabel()->text(), u"1 notes"_s);
        // Ctrl+A selects the search text so the next typing replaces it; "ONLY" finding "Only
        // note" shows the search ignores case.
        QTest::keyClick(f.workspace->searchField(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(f.workspace->searchField(), u"ONLY"_s);
        QVERIFY(!f.workspace->emptyState()->isVisible());
    }

    // Three rows in Today give two dividers and the lone Earlier row gives none. Selecting b drops
    // both dividers beside it, leaving 0. Selecting a drops only a–b, leaving b–c, so 1.
    void dividersSkipTheLastRowAndTheSelectedRow_data()
    {
        QTest::addColumn<QString>("selected");
        QTest::addColumn<int>("dividers");
        QTest::newRow("nothing selected: one between each pair") << QString() << 2;
        QTest::newRow("the middle row selected: none beside it") << u"b"_s << 0;
        QTest::newRow("the first row selected: only the last pair") << u"a"_s << 1;
    }
    void dividersSkipTheLastRowAndTheSelectedRow()
    {
        QFETCH(QString, selected);
        QFETCH(int, dividers);
        const QList<NoteDrafts::NoteSection> sections{
            {u"Today"_s, {note(u"a"_s, u"A"_s), note(u"b"_s, u"B"_s), note(u"c"_s, u"C"_s)}},
            {u"Earlier"_s, {note(u"d"_s, u"D"_s, 30)}}};
        const std::optional<QString> id = selected.isEmpty() ? std::nullopt : std::optional(selected);
        // Lays out at 292 wide and passes the selection as an optional, with nullopt meaning
        // nothing selected.
        const NoteListLayout layout = NoteListLayout::layoutSections(sections, 292, id);
        QCOMPARE(layout.dividers.size(), dividers);
        QCOMPARE(layout.rows.size(), 4);
        for (const NoteListLayout::Row &row : layout.rows)
            QCOMPARE(row.rect.height(), NoteListRow::height);
        // The second section's title sits 16 below the first panel.
        QCOMPARE(layout.titles[1].rect.top(), layout.panels[0].bottom() + NoteListLayout::sectionSpacing);
    }

    // b is dated today and a one day earlier, so b is row 0 and starts selected, and a is row 1.
    void aClickAnywhereOnARowSelectsIt()
    {
        WorkspaceFixture f({note(u"b"_s, u"Second\nbody"_s), note(u"a"_s, u"First"_s, 1)});
        QCOMPARE(f.session().selectedID(), u"b"_s);
        const NoteListLayout::Row &row = f.workspace->list()->currentLayout().rows.at(1);
        // Between the texts' end and the chevron.
        const QPoint gap(int(row.rect.right()) - 30, int(row.rect.center().y()));
        QTest::mouseClick(f.workspace->list(), Qt::LeftButton, {}, gap);
        QCOMPARE(f.session().selectedID(), u"a"_s);
        QCOMPARE(f.pane().titleField()->text(), u"First"_s);
    }

    // Expected colours are composited the way they are painted: the panel over the list
    // background, and the selection over the panel.
    void theSelectedRowIsHighlightedInsideItsInsets()
    {
        WorkspaceFixture f({note(u"b"_s, u"Second"_s), note(u"a"_s, u"First"_s)});
        const QImage img = grab(*f.workspace);
        saveGrab(img, u"selected-row"_s);
        const QRectF row = f.workspace->list()->currentLayout().rows.at(0).rect;
        const QColor panel = over(AppPalette::notesPanelFill, AppPalette::notesListBackground);
        const QColor highlight = over(AppPalette::noteRowSelection, panel);
        const int midY = int(row.center().y());
        // Highlight at 5 px inside the row but panel at 2 px puts the selection's inset between
        // them; the top edge checks 4 against 2 the same way.
        TAVI_COMPARE_COLOR(img.pixelColor(f.inWorkspace({row.left() + 5, qreal(midY)})), highlight);
        TAVI_COMPARE_COLOR(img.pixelColor(f.inWorkspace({row.left() + 2, qreal(midY)})), panel);
        TAVI_COMPARE_COLOR(img.pixelColor(f.inWorkspace({row.center().x(), row.top() + 4})), highlight);
        TAVI_COMPARE_COLOR(img.pixelColor(f.inWorkspace({row.center().x(), row.top() + 2})), panel);
        const QRectF other = f.workspace->list()->currentLayout().rows.at(1).rect;
        // The unselected row shows only the panel.
        TAVI_COMPARE_COLOR(img.pixelColor(f.inWorkspace({other.left() + 5, other.center().y()})), panel);
    }

    void theRowDateIsTheAbbreviatedDateAndShortTime()
    {
        // Sets TZ and calls tzset so the local-time conversion in dateText uses Berlin for the
        // rest of the process.
        qputenv("TZ", "Europe/Berlin");
        tzset();
        // 21:05 UTC is 23:05 in Berlin in summer.
        const QDateTime at(QDate(2026, 3, 31), QTime(21, 5), Qt::UTC);
        const QLocale english(QLocale::English, QLocale::UnitedStates);
        // The time part comes from the same locale's short format, so only the date part "Mar 31,
        // 2026, " is spelled out; the PM check confirms a 12-hour clock.
        QCOMPARE(NoteListRow::dateText(at, english),
                 u"Mar 31, 2026, "_s + english.toString(QTime(23, 5), QLocale::ShortFormat));
        QVERIFY(NoteListRow::dateText(at, english).endsWith(u"PM"_s));
    }

    // The title is the first line with outer spaces trimmed and markdown markers kept; the "- "
    // and "* " lines are shown as a bullet and a tab. Loading leaves no autosave pending, so
    // leaving writes nothing.
    void loadingANoteIsNotAnEdit()
    {
        WorkspaceFixture f({note(u"a"_s, u"  ## Plan: **Q3** \n\n- one\n* two"_s)});
        QCOMPARE(f.pane().titleField()->text(), u"## Plan: **Q3**"_s);
        QCOMPARE(f.pane().editor()->toPlainText(), u"•\tone\n•\ttwo"_s);
        QVERIFY(!f.session().isAutosavePending());
        f.workspace->aboutToLeave();
        QVERIFY(f.store.updates.isEmpty());
    }

    // Return after "- one" continues the list, so the saved markdown gets "- two". The title and
    // body edits reach the store as one update once the pause has passed.
    void typingIsSavedAfterThePause()
    {
        WorkspaceFixture f({note(u"a"_s, u"Plan\n- one"_s)});
        f.pane().editor()->setFocus();
        f.pane().editor()->moveCursor(QTextCursor::End);
        QTest::keyClick(f.pane().editor(), Qt::Key_Return);
        QTest::keyClicks(f.pane().editor(), u"two"_s);
        QTest::keyClicks(f.pane().titleField(), u"!"_s);
        QTRY_COMPARE(f.store.updates.size(), 1);
        QCOMPARE(f.store.updates.first().second, u"Plan!\n- one\n- two"_s);
    }

    // aboutToLeave writes the pending edit at once rather than waiting for the pause, and clears
    // the pending flag.
    void leavingTheSectionSavesAtOnce()
    {
        WorkspaceFixture f({note(u"a"_s, u"Plan"_s)});
        QTest::keyClicks(f.pane().titleField(), u" B"_s);
        QVERIFY(f.session().isAutosavePending());
        f.workspace->aboutToLeave();
        QCOMPARE(f.store.updates.size(), 1);
        QCOMPARE(f.store.updates.first().second, u"Plan B"_s);
        QVERIFY(!f.session().isAutosavePending());
    }

    // Phase and target travel as ints and are cast back in the test. The button is on when idle,
    // after a failure, or to stop a note recording. It is off while the note is transcribed or
    // while a dictation has another target.
    void theRecordButtonFollowsTheController_data()
    {
        QTest::addColumn<int>("phase");
        QTest::addColumn<int>("target");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("tip");
        QTest::newRow("idle: record a note")
            << int(DictationPhase::Kind::idle) << int(DictationTarget::insertion) << true << u"Record note"_s;
        QTest::newRow("recording a note: stop it")
            << int(DictationPhase::Kind::recording) << int(DictationTarget::note) << true << u"Stop recording"_s;
        QTest::newRow("the note being transcribed: off")
            << int(DictationPhase::Kind::transcribing) << int(DictationTarget::note) << false << u"Record note"_s;
        QTest::newRow("a dictation elsewhere: off")
            << int(DictationPhase::Kind::recording) << int(DictationTarget::insertion) << false << u"Record note"_s;
        QTest::newRow("after a failure: on again")
            << int(DictationPhase::Kind::failed) << int(DictationTarget::insertion) << true << u"Record note"_s;
    }
    void theRecordButtonFollowsTheController()
    {
        QFETCH(int, phase);
        QFETCH(int, target);
        QFETCH(bool, enabled);
        QFETCH(QString, tip);
        WorkspaceFixture f;
        // Maps the kind back to a phase value; failed needs a message, and "x" is arbitrary.
        const auto kind = DictationPhase::Kind(phase);
        const DictationPhase value = kind == DictationPhase::Kind::recording      ? DictationPhase::recording()
                                     : kind == DictationPhase::Kind::transcribing ? DictationPhase::transcribing()
                                     : kind == DictationPhase::Kind::failed       ? DictationPhase::failed(u"x"_s)
                                                                                  : DictationPhase::idle();
        f.recording.set(value, DictationTarget(target));
        NoteRecordButton *button = f.pane().recordButton();
        QCOMPARE(button->isEnabled(), enabled);
        QCOMPARE(button->toolTip(), tip);
        const bool stopping = tip == u"Stop recording"_s;
        QCOMPARE(button->symbol(), stopping ? u"stop.fill"_s : u"mic.fill"_s);
        // Crops the workspace grab to the button's rectangle, so pixel (3, 15) is relative to the
        // button.
        const QImage img = grab(*f.workspace).copy(QRect(button->mapTo(f.workspace.get(), QPoint()), button->size()));
        const QColor base = AppPalette::editorBackground;
        // Stopping shows system red at 14% alpha over the editor background; otherwise the subtle
        // fill.
        const QColor fill = stopping ? over(AppPalette::withAlpha(Semantic::systemRed, 0.14), base)
                                     : over(AppPalette::subtleFill, base);
        // Just inside the circle's left edge, clear of the glyph.
        TAVI_COMPARE_COLOR(img.pixelColor(3, 15), fill);
        // A click is only tried when the button is on; it must call exactly one of stop and start.
        if (enabled) {
            QTest::mouseClick(button, Qt::LeftButton);
            QCOMPARE(f.recording.stops, stopping ? 1 : 0);
            QCOMPARE(f.recording.starts, stopping ? 0 : 1);
        }
    }

    // An existing note hides the record button and enables the more menu; New Note swaps back to
    // an empty new note.
    void anExistingNoteHasNoRecordButtonAndAMoreMenu()
    {
        WorkspaceFixture f({note(u"a"_s, u"A"_s)});
        QVERIFY(!f.pane().recordButton()->isVisible());
        QVERIFY(f.pane().moreButton()->isEnabled());
        QTest::mouseClick(f.workspace->newNoteButton(), Qt::LeftButton);
        QVERIFY(f.pane().recordButton()->isVisible());
        QVERIFY(!f.pane().moreButton()->isEnabled());
        QVERIFY(f.pane().titleField()->text().isEmpty());
    }

    // holdCreations keeps the typed new note's creation waiting while the store publishes the
    // voice note and the controller reports it. The selection must follow to the voice note, with
    // its first line as the title and the rest as the body.
    void aVoiceNoteIsShownWhenTheControllerCreatesIt()
    {
        WorkspaceFixture f;
        QTest::keyClicks(f.pane().titleField(), u"Typed"_s);
        f.store.holdCreations = true;
        f.store.setNotes({note(u"voice"_s, u"Spoken words\nmore"_s)});
        f.recording.created(u"voice"_s);
        QCOMPARE(f.session().selectedID(), u"voice"_s);
        QCOMPARE(f.pane().titleField()->text(), u"Spoken words"_s);
        QCOMPARE(f.pane().editor()->markdown(), u"more"_s);
        QVERIFY(!f.pane().recordButton()->isVisible());
        // The typed new note was not dropped.
        QCOMPARE(f.store.creations, QStringList{u"Typed"_s});
    }

    // Each shortcut is sent both as the digit and as the symbol Shift produces, and either form
    // must insert its list marker once, not twice.
    void bothFormsOfTheListShortcutsApplyOnce_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QString>("written");
        const int ctrlShift = int(Qt::ControlModifier | Qt::ShiftModifier);
        QTest::newRow("Ctrl+Shift+8 as the digit") << int(Qt::Key_8) << ctrlShift << u"- item"_s;
        QTest::newRow("Ctrl+Shift+8 as the star it types") << int(Qt::Key_Asterisk) << ctrlShift << u"- item"_s;
        QTest::newRow("Ctrl+Shift+7 as the digit") << int(Qt::Key_7) << ctrlShift << u"1. item"_s;
        QTest::newRow("Ctrl+Shift+7 as the ampersand it types") << int(Qt::Key_Ampersand) << ctrlShift << u"1. item"_s;
    }
    // The note's body is the single line "item"; the expected text shows the marker added at that
    // line's start.
    void bothFormsOfTheListShortcutsApplyOnce()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(QString, written);
        WorkspaceFixture f({note(u"a"_s, u"T\nitem"_s)});
        f.pane().editor()->setFocus();
        QTest::keyClick(f.pane().editor(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QCOMPARE(f.pane().editor()->markdown(), written);
    }

    // Heading turns the body line into "## item" and Body turns it back.
    void theHeadingMenuSendsBodyAndHeadingAndShowsNoArrow()
    {
        WorkspaceFixture f({note(u"a"_s, u"T\nitem"_s)});
        QMenu *menu = f.pane().toolbar()->headingMenuButton()->menu();
        f.action(menu, u"Heading"_s)->trigger();
        QCOMPARE(f.pane().editor()->markdown(), u"## item"_s);
        f.action(menu, u"Body"_s)->trigger();
        QCOMPARE(f.pane().editor()->markdown(), u"item"_s);

        QToolButton *aa = f.pane().toolbar()->headingMenuButton();
        const QImage img = grab(*f.pane().toolbar());
        const QPoint origin = aa->mapTo(f.pane().toolbar(), QPoint());
        // The background is sampled near the button's top right. Every pixel in the rightmost 7
        // columns, from 8 px below the top to 8 px above the bottom, must match it, so no menu
        // arrow is drawn there.
        const QColor background = img.pixelColor(origin + QPoint(aa->width() - 2, 3));
        for (int y = 8; y < aa->height() - 8; ++y) {
            for (int x = aa->width() - 7; x < aa->width(); ++x)
                TAVI_COMPARE_COLOR(img.pixelColor(origin + QPoint(x, y)), background);
        }
    }

    // With the whole document selected, a second Bold click undoes the first. Focus returns to the
    // editor after each toolbar click.
    void twoBoldClicksApplyTwice()
    {
        WorkspaceFixture f({note(u"a"_s, u"T\nword"_s)});
        QTextCursor all(f.pane().editor()->document());
        all.select(QTextCursor::Document);
        f.pane().editor()->setTextCursor(all);
        auto *bold = qobject_cast<QAbstractButton *>(f.pane().toolbar()->button(NoteFormatStyle::bold));
        QTest::mouseClick(bold, Qt::LeftButton);
        QCOMPARE(f.pane().editor()->markdown(), u"**word**"_s);
        QTest::mouseClick(bold, Qt::LeftButton);
        QCOMPARE(f.pane().editor()->markdown(), u"word"_s);
        QVERIFY(f.pane().editor()->hasFocus());
    }

    // The share menu is built from the note as fetched from the store after the title edit. The
    // text holds &, #, +, % and ? to test the URL encoding.
    void sharingSendsTheStoredText()
    {
        WorkspaceFixture f({note(u"a"_s, u"Trip & plans\nPack #1 + 50% off?"_s)});
        QTest::keyClicks(f.pane().titleField(), u" unsaved"_s);
        const RuvedNote stored = f.stored(u"a"_s);
        std::unique_ptr<QMenu> menu(f.workspace->shareMenu(stored, nullptr));
        f.action(menu.get(), u"Copy Text"_s)->trigger();
        QCOMPARE(f.copied, QStringList{stored.text});

        f.action(menu.get(), u"Email…"_s)->trigger();
        QCOMPARE(f.opened.size(), 1);
        const QUrl mail = f.opened.first();
        QCOMPARE(mail.scheme(), u"mailto"_s);
        const QUrlQuery query(mail);
        // Decoded, the subject is the note's title and the body its full text. No literal '+' in
        // the encoded URL means plus signs and spaces are percent-encoded.
        QCOMPARE(query.queryItemValue(u"subject"_s, QUrl::FullyDecoded), stored.title());
        QCOMPARE(query.queryItemValue(u"body"_s, QUrl::FullyDecoded), stored.text);
        QVERIFY(!mail.toString(QUrl::FullyEncoded).contains(u'+'));

        QTemporaryDir dir;
        f.savePath = dir.filePath(u"trip.md"_s);
        f.action(menu.get(), u"Save as Markdown…"_s)->trigger();
        // The suggested name is the title plus ".md"; the file then holds the note's text as
        // UTF-8.
        QCOMPARE(f.suggestedNames, QStringList{u"Trip & plans.md"_s});
        QFile saved(f.savePath);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(saved.readAll()), stored.text);
    }

    // b is selected and gets an unsaved "2". Deleting a from its row menu must delete only a, save
    // b's edit once as "B2" and leave it in the title.
    void theRowMenuDeletesItsNoteAndKeepsTheOtherEdit()
    {
        WorkspaceFixture f({note(u"b"_s, u"B"_s), note(u"a"_s, u"A"_s)});
        QTest::keyClicks(f.pane().titleField(), u"2"_s);
        std::unique_ptr<QMenu> menu(f.workspace->rowMenu(f.stored(u"a"_s), nullptr));
        f.action(menu.get(), u"Delete Note"_s)->trigger();
        QCOMPARE(f.store.deletions, QStringList{u"a"_s});
        QCOMPARE(f.store.updates.size(), 1);
        QCOMPARE(f.store.updates.first().second, u"B2"_s);
        QCOMPARE(f.pane().titleField()->text(), u"B2"_s);
    }

    // Runs the notes section inside the full shell. The section factory gets a callback that
    // counts recording starts through the shell's controller.
    void switchingSectionsAndHidingTheWindowSaveAtOnce()
    {
        ScreensRig rig;
        rig.signIn();
        FakeNotesStore store;
        store.setNotes({note(u"a"_s, u"Plan"_s)});
        int starts = 0;
        MainAppShell shell(rig.controller, rig.auth, &rig.updates,
                           withNotesSection(store, [&](AppController &) { ++starts; }));
        shell.state().setSelection(AppSection::notes);
        show(shell, QSize(1060, 720));
        auto *workspace = qobject_cast<NotesWorkspace *>(shell.currentScreen());
        QVERIFY(workspace);
        QTest::keyClicks(workspace->pane()->titleField(), u" B"_s);
        // Switching to another section saves at once; coming back builds a fresh workspace, so it
        // is fetched again and shows the saved text.
        shell.state().setSelection(AppSection::dashboard);
        QCOMPARE(store.updates.size(), 1);
        QCOMPARE(store.updates.last().second, u"Plan B"_s);

        shell.state().setSelection(AppSection::notes);
        workspace = qobject_cast<NotesWorkspace *>(shell.currentScreen());
        QVERIFY(workspace);
        QCOMPARE(workspace->pane()->titleField()->text(), u"Plan B"_s);
        QTest::keyClicks(workspace->pane()->titleField(), u" C"_s);
        // Hiding the window also saves the pending edit at once, making a second update.
        shell.hide();
        QCOMPARE(store.updates.size(), 2);
        QCOMPARE(store.updates.last().second, u"Plan B C"_s);

        // A new note records through the shell's controller.
        shell.show();
        workspace = qobject_cast<NotesWorkspace *>(shell.currentScreen());
        QTest::mouseClick(workspace->newNoteButton(), Qt::LeftButton);
        QTest::mouseClick(workspace->pane()->recordButton(), Qt::LeftButton);
        QCOMPARE(starts, 1);
    }

    // A write failure shows an error banner with the store's reason. Clearing the failure hides
    // it.
    void aWriteTheStoreCouldNotMakeShowsABannerUntilItIsMade()
    {
        WorkspaceFixture f({note(u"a"_s, u"Plan\nmore"_s)});
        const int editorTop = f.pane().editor()->geometry().top();
        QVERIFY(!f.pane().banner()->isVisible());
        f.store.setWriteFailure(NotesStore::WriteFailure{false, u"Network unreachable"_s});
        QVERIFY(f.pane().banner()->isVisible());
        QCOMPARE(f.pane().banner()->message(),
                 (FormMessage{u"Your note isn't saved yet: Network unreachable"_s, true}));
        QCOMPARE(f.pane().banner()->textLabel()->text(), u"Your note isn't saved yet: Network unreachable"_s);
        // The banner takes its own row above the editor rather than covering the text.
        const auto editorBelowBanner = [&f] {
            const QWidget *banner = f.pane().banner();
            return f.pane().editor()->geometry().top() >= banner->mapTo(&f.pane(), QPoint(0, banner->height())).y();
        };
        QTRY_VERIFY(editorBelowBanner());
        QVERIFY(f.pane().editor()->geometry().top() > editorTop);
        f.store.setWriteFailure(std::nullopt);
        QVERIFY(!f.pane().banner()->isVisible());
    }

    // A new note whose creation is held and then fails stays listed under the id "pending-1",
    // first in the list, selected, and with its banner.
    void aNewNoteTheStoreKeepsIsListedReopenedAndFollowedOnceCreated()
    {
        WorkspaceFixture f({note(u"a"_s, u"Older"_s, 1)});
        const auto clickRow = [&f](int index) {
            const NoteListLayout::Row &row = f.workspace->list()->currentLayout().rows.at(index);
            QTest::mouseClick(f.workspace->list(), Qt::LeftButton, {}, row.rect.center().toPoint());
        };
        QTest::mouseClick(f.workspace->newNoteButton(), Qt::LeftButton);
        f.store.holdCreations = true;
        QTest::keyClicks(f.pane().titleField(), u"Offline"_s);
        QTRY_COMPARE(f.store.pendingCreations(), 1);
        f.store.failCreation(u"Network unreachable"_s);

        // Listed first and open, with its banner.
        QTRY_COMPARE(f.session().selectedID(), u"pending-1"_s);
        QCOMPARE(f.workspace->list()->currentLayout().rows.size(), 2);
        QCOMPARE(f.workspace->list()->currentLayout().rows.first().note.text, u"Offline"_s);
        QVERIFY(f.workspace->list()->currentLayout().rows.first().selected);
        QVERIFY(f.pane().banner()->isVisible());
        QCOMPARE(f.pane().banner()->message(),
                 (FormMessage{u"Your note isn't saved yet: Network unreachable"_s, true}));
        saveGrab(grab(*f.workspace), u"kept-new-note"_s);

        // Away to the other note and back: its text is there to go on with.
        clickRow(1);
        QCOMPARE(f.session().selectedID(), u"a"_s);
        QCOMPARE(f.pane().titleField()->text(), u"Older"_s);
        clickRow(0);
        QCOMPARE(f.session().selectedID(), u"pending-1"_s);
        QCOMPARE(f.pane().titleField()->text(), u"Offline"_s);
        f.pane().titleField()->setFocus();
        f.pane().titleField()->end(false);
        QTest::keyClicks(f.pane().titleField(), u" notes"_s);
        QTRY_VERIFY(!f.store.updates.isEmpty());
        QCOMPARE(f.store.updates.last(), (QPair<QString, QString>{u"pending-1"_s, u"Offline notes"_s}));

        // Created: the editor stays on it under its own id, and the banner goes.
        f.store.createKeptNote();
        QCOMPARE(f.session().selectedID(), u"note-1"_s);
        QVERIFY(f.workspace->list()->currentLayout().rows.first().selected);
        QCOMPARE(f.workspace->list()->currentLayout().rows.first().note.id, u"note-1"_s);
        QCOMPARE(f.pane().titleField()->text(), u"Offline notes"_s);
        QVERIFY(!f.pane().banner()->isVisible());
        QCOMPARE(f.store.creations, QStringList{u"Offline"_s});
    }

    // The creation is still held when a second edit is made and the workspace is destroyed.
    // Completing it afterwards must still send the later text to the store as one update.
    void aCreationFinishingAfterTheScreenIsGoneIsHarmless()
    {
        WorkspaceFixture f;
        f.store.holdCreations = true;
        QTest::keyClicks(f.pane().titleField(), u"Draft"_s);
        QTRY_COMPARE(f.store.pendingCreations(), 1);
        QTest::keyClicks(f.pane().titleField(), u" two"_s);
        f.workspace->aboutToLeave();
        f.workspace.reset();
        f.store.completeCreation();
        QTRY_COMPARE(f.store.updates.size(), 1);
        QCOMPARE(f.store.updates.first().second, u"Draft two"_s);
    }
};

TAVI_SCREEN_TEST_MAIN(TestNotesWorkspace)
#include "tst_notes_workspace.moc"
