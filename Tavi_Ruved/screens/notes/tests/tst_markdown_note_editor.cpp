/*
 * Drives MarkdownNoteEditor as a shown widget through typing, key presses, format requests,
 * undo/redo and markdown set from outside. Each test builds an EditorFixture, which shows the
 * markdown, places the caret and records every markdownEdited emission in a spy. Checks compare
 * the editor's markdown, the last emitted markdown, the caret and the selection. Data-driven cases
 * pair a starting markdown and caret or selection with the markdown expected after Return or a
 * format request.
 */
#include "Tavi_Ruved/screens/notes/MarkdownNoteEditor.h"
#include "Tavi_Ruved/screens/notes/NoteMarkdown.h"
#include "Tavi_Ruved/screens/testsupport/ScreenTest.h"

#include <QSignalSpy>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

using namespace tavi::screens;
using namespace tavi::screens::testing;
using namespace Qt::StringLiterals;
namespace md = tavi::screens::NoteMarkdown;

namespace {

// An editor on screen with a markdown already shown, its caret at `caret` (-1: the end).
struct EditorFixture {
    explicit EditorFixture(const QString &markdown, int caret = -1)
    {
        editor.resize(500, 300);
        editor.show();
        editor.setMarkdown(markdown);
        // characterCount counts the final paragraph separator, so count - 1 is the position after
        // the last character: for "ab" the count is 3 and the caret goes to 2.
        placeCaret(caret < 0 ? editor.document()->characterCount() - 1 : caret);
        editor.setFocus();
    }
    void placeCaret(int position, int anchor = -1)
    {
        // Setting the anchor first and then moving with KeepAnchor selects from anchor to
        // position. With anchor -1 both land on position, leaving a bare caret.
        QTextCursor cursor(editor.document());
        cursor.setPosition(anchor < 0 ? position : anchor);
        cursor.setPosition(position, QTextCursor::KeepAnchor);
        editor.setTextCursor(cursor);
    }
    // The caret ends at `to`, the selection's far end.
    void select(int from, int to) { placeCaret(to, from); }
    int caret() const { return editor.textCursor().position(); }
    QString currentBlockText() const { return editor.textCursor().block().text(); }
    void undo() { editor.undo(); }

    MarkdownNoteEditor editor;
    // Declared after the editor so it is constructed once the editor exists, since members
    // initialise in declaration order.
    QSignalSpy edits{&editor, &MarkdownNoteEditor::markdownEdited};
};

// A fresh uuid for each call makes every request a new press; aRequestIsAppliedOncePerId reuses
// one on purpose.
NoteFormatRequest request(NoteFormatStyle style)
{
    return {QUuid::createUuid(), style};
}

} // namespace

class TestMarkdownNoteEditor : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void typingWritesTheMarkdownAtOnceAndKeepsTheCaret()
    {
        EditorFixture f(u"ab"_s);
        QCOMPARE(f.edits.count(), 0);
        QTest::keyClicks(&f.editor, u"c"_s);
        // One keystroke gives exactly one emission, carrying the whole markdown rather than the
        // change.
        QCOMPARE(f.edits.count(), 1);
        QCOMPARE(f.edits.last().at(0).toString(), u"abc"_s);
        // The markdown the editor wrote comes back as the bound value: nothing is redrawn.
        f.editor.setMarkdown(u"abc"_s);
        QCOMPARE(f.caret(), 3);
        QVERIFY(f.editor.document()->isUndoAvailable());
    }

    void aMarkdownFromOutsideKeepsTheCaretWithinTheNewText()
    {
        // The caret at 50 cannot fit in 20 characters, so it is clamped to 20, the end of the new
        // text.
        EditorFixture f(QString(60, u'x'), 50);
        f.editor.setMarkdown(QString(20, u'y'));
        QCOMPARE(f.caret(), 20);
        QVERIFY(!f.editor.textCursor().hasSelection());
        // Markdown set from outside is not echoed back through markdownEdited.
        QCOMPARE(f.edits.count(), 0);
    }

    void aMarkdownFromOutsideStartsAFreshUndoHistory()
    {
        EditorFixture f(u"first"_s);
        QTest::keyClicks(&f.editor, u" edit"_s);
        f.editor.setMarkdown(u"another note"_s);
        QVERIFY(!f.editor.document()->isUndoAvailable());
        f.undo();
        QCOMPARE(f.editor.markdown(), u"another note"_s);
        // The document serialises to the same text, so the undo changed neither the bound markdown
        // nor the document.
        QCOMPARE(md::serializeMarkdown(*f.editor.document()), u"another note"_s);
    }

    void returnFollowsTheParagraphKind_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<int>("caret");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("written");
        QTest::addColumn<QString>("caretLine");
        QTest::addColumn<int>("column");

        // column is the caret's offset within its block. Bullet items show a "•\t" marker as block
        // text, so after Return on "- apples" the caret sits at 2, just past that marker.
        QTest::newRow("at the end of a bullet a new bullet starts")
            << u"- apples"_s << -1 << QString() << u"- apples\n- "_s << u"•\t"_s << 2;
        QTest::newRow("on an empty bullet the list ends with an empty line")
            << u"- apples\n- "_s << -1 << u"x"_s << u"- apples\n\nx"_s << u"x"_s << 1;
        // A "3)" item is written back as "3." and continues with 4; "4.\t" is three characters,
        // giving column 3.
        QTest::newRow("an item read as 3) continues with 4")
            << u"3) three"_s << -1 << QString() << u"3. three\n4. "_s << u"4.\t"_s << 3;
        QTest::newRow("a nested item continues at its depth")
            << u"- a\n  - b"_s << -1 << u"c"_s << u"- a\n  - b\n  - c"_s << u"•\tc"_s << 3;
        // Positions count the shown "•\t" marker, so caret 7 falls between "apple" and "pie".
        QTest::newRow("inside a bullet the rest moves to a new item")
            << u"- applepie"_s << 7 << QString() << u"- apple\n- pie"_s << u"•\tpie"_s << 2;
        // A heading read as "#" is written as "##", as the following row also shows.
        QTest::newRow("at the end of a heading body text follows")
            << u"# Plan"_s << -1 << u"x"_s << u"## Plan\nx"_s << u"x"_s << 1;
        QTest::newRow("inside a heading the rest stays a heading")
            << u"# Heading"_s << 4 << QString() << u"## Head\n## ing"_s << u"ing"_s << 0;
        QTest::newRow("in body text a plain line break")
            << u"one"_s << -1 << u"two"_s << u"one\ntwo"_s << u"two"_s << 3;
        QTest::newRow("an item whose marker was deleted becomes body")
            << u"- gone"_s << -1 << u"x"_s << u"gone\nx"_s << u"x"_s << 1;
    }
    void returnFollowsTheParagraphKind()
    {
        QFETCH(QString, markdown);
        QFETCH(int, caret);
        QFETCH(QString, typed);
        QFETCH(QString, written);
        QFETCH(QString, caretLine);
        QFETCH(int, column);
        EditorFixture f(markdown, caret);
        // For this row the shown marker (positions 0 to 2) is selected and deleted, and the caret
        // goes back to the end, so the paragraph is plain text before Return is pressed.
        if (QTest::currentDataTag() == QByteArray("an item whose marker was deleted becomes body")) {
            f.placeCaret(2, 0);
            QTest::keyClick(&f.editor, Qt::Key_Backspace);
            f.placeCaret(f.editor.document()->characterCount() - 1);
        }
        QTest::keyClick(&f.editor, Qt::Key_Return);
        QTest::keyClicks(&f.editor, typed);
        QCOMPARE(f.editor.markdown(), written);
        QCOMPARE(f.edits.last().at(0).toString(), written);
        QCOMPARE(f.currentBlockText(), caretLine);
        // Measuring from the block start keeps the check independent of the length of earlier
        // lines.
        QCOMPARE(f.caret(), f.editor.textCursor().block().position() + column);
    }

    void eachCommandIsOneUndoStep_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("to");
        QTest::addColumn<int>("style");
        QTest::addColumn<QString>("applied");

        QTest::newRow("a bullet on a body line")
            << u"apples"_s << 2 << 2 << int(NoteFormatStyle::bullet) << u"- apples"_s;
        QTest::newRow("a heading on a numbered item")
            << u"- one\n2. two"_s << 8 << 8 << int(NoteFormatStyle::heading) << u"- one\n## two"_s;
        QTest::newRow("bold over a word")
            << u"a word here"_s << 2 << 6 << int(NoteFormatStyle::bold) << u"a **word** here"_s;
        // Pressing numbered on a numbered item turns it back into body text.
        QTest::newRow("the numbered button on a numbered item")
            << u"1. one"_s << 4 << 4 << int(NoteFormatStyle::numbered) << u"one"_s;
        // A style of -1 means pressing Return instead of sending a request; from -1 leaves the
        // caret at the end.
        QTest::newRow("the list continuation") << u"- apples"_s << -1 << -1 << -1 << u"- apples\n- "_s;
    }
    void eachCommandIsOneUndoStep()
    {
        QFETCH(QString, markdown);
        QFETCH(int, from);
        QFETCH(int, to);
        QFETCH(int, style);
        QFETCH(QString, applied);
        EditorFixture f(markdown);
        if (from >= 0)
            f.select(from, to);
        if (style < 0)
            QTest::keyClick(&f.editor, Qt::Key_Return);
        else
            f.editor.apply(request(NoteFormatStyle(style)));
        QCOMPARE(f.editor.markdown(), applied);
        // Each command emits once, and one undo restores the whole starting markdown.
        QCOMPARE(f.edits.count(), 1);
        f.undo();
        QCOMPARE(f.editor.markdown(), markdown);
        QCOMPARE(f.edits.last().at(0).toString(), markdown);
        f.editor.redo();
        QCOMPARE(f.editor.markdown(), applied);
    }

    void undoAfterAListContinuationLeavesTheTypedText()
    {
        EditorFixture f{QString()};
        // The bullet on an empty document gives a marker only; typing fills the item.
        f.editor.apply(request(NoteFormatStyle::bullet));
        QTest::keyClicks(&f.editor, u"milk"_s);
        QTest::keyClick(&f.editor, Qt::Key_Return);
        QTest::keyClicks(&f.editor, u"eggs"_s);
        QCOMPARE(f.editor.markdown(), u"- milk\n- eggs"_s);
        // The text typed after the list continuation is its own undo step: the first undo removes
        // "eggs" only, the second removes the continued item.
        f.undo();
        QCOMPARE(f.editor.markdown(), u"- milk\n- "_s);
        f.undo();
        QCOMPARE(f.editor.markdown(), u"- milk"_s);
    }

    void boldOverAPartlyBoldSelectionSetsItAllThenClearsItAll()
    {
        EditorFixture f(u"a **bc** d"_s);
        // The stars are not part of the shown text, so 0 to 6 covers all of "a bc d".
        f.select(0, 6);
        f.editor.apply(request(NoteFormatStyle::bold));
        QCOMPARE(f.editor.markdown(), u"**a bc d**"_s);
        f.editor.apply(request(NoteFormatStyle::bold));
        QCOMPARE(f.editor.markdown(), u"a bc d"_s);
        QCOMPARE(f.editor.textCursor().selectedText(), u"a bc d"_s);
    }

    void boldAtACaretChangesOnlyWhatIsTypedNext()
    {
        EditorFixture f(u"# Head"_s);
        // At a bare caret, bold emits nothing until a character is typed.
        f.editor.apply(request(NoteFormatStyle::bold));
        QCOMPARE(f.edits.count(), 0);
        QTest::keyClicks(&f.editor, u"x"_s);
        QCOMPARE(f.editor.markdown(), u"## Head**x**"_s);
        // Shown in the heading's face, whatever the flag.
        QCOMPARE(f.editor.textCursor().charFormat().font().pixelSize(), 18);
        QCOMPARE(f.editor.textCursor().charFormat().font().weight(), QFont::DemiBold);
    }

    void listButtonsSwitchTheFirstParagraphOnly_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<int>("style");
        QTest::addColumn<QString>("written");

        // The selection spans all three lines, but only the first paragraph changes; the same list
        // style again turns it back to body.
        QTest::newRow("numbered on a bullet swaps the marker")
            << u"- a\nb\nc"_s << int(NoteFormatStyle::numbered) << u"1. a\nb\nc"_s;
        QTest::newRow("heading on a bullet removes the marker")
            << u"- a\nb\nc"_s << int(NoteFormatStyle::heading) << u"## a\nb\nc"_s;
        QTest::newRow("bullet over three body lines changes the first")
            << u"a\nb\nc"_s << int(NoteFormatStyle::bullet) << u"- a\nb\nc"_s;
        QTest::newRow("bullet on a bullet makes body")
            << u"- a\nb\nc"_s << int(NoteFormatStyle::bullet) << u"a\nb\nc"_s;
        QTest::newRow("body on a heading") << u"# a\nb\nc"_s << int(NoteFormatStyle::body) << u"a\nb\nc"_s;
    }
    void listButtonsSwitchTheFirstParagraphOnly()
    {
        QFETCH(QString, markdown);
        QFETCH(int, style);
        QFETCH(QString, written);
        EditorFixture f(markdown);
        f.select(0, f.editor.document()->characterCount() - 1);
        f.editor.apply(request(NoteFormatStyle(style)));
        QCOMPARE(f.editor.markdown(), written);
    }

    void theSelectionFollowsItsTextWhenAMarkerComesOrGoes()
    {
        EditorFixture f(u"apples"_s);
        // Characters 1 to 4 are "ppl". Adding or removing the two-character marker shifts the
        // selection with the text instead of leaving it on fixed positions.
        f.select(1, 4);
        f.editor.apply(request(NoteFormatStyle::bullet));
        QCOMPARE(f.editor.textCursor().selectedText(), u"ppl"_s);
        f.editor.apply(request(NoteFormatStyle::bullet));
        QCOMPARE(f.editor.textCursor().selectedText(), u"ppl"_s);
    }

    void aRequestIsAppliedOncePerId()
    {
        EditorFixture f(u"a"_s);
        const NoteFormatRequest bullet = request(NoteFormatStyle::bullet);
        f.editor.apply(bullet);
        // The repeated id is ignored, so the bullet is not toggled back off.
        f.editor.apply(bullet);
        QCOMPARE(f.editor.markdown(), u"- a"_s);
        // A second press is a new request.
        f.editor.apply(request(NoteFormatStyle::bullet));
        QCOMPARE(f.editor.markdown(), u"a"_s);
    }

    void theTextSitsInsideItsInsets()
    {
        EditorFixture f(u"- item\nbody"_s);
        const QImage img = grab(f.editor);
        // The grab is saved under "editor" so the rendering can be inspected. Block 1 is the body
        // line, so its caret rectangle shows where unmarked text starts.
        saveGrab(img, u"editor"_s);
        const QRect caret = f.editor.cursorRect(QTextCursor(f.editor.document()->findBlockByNumber(1)));
        QCOMPARE(caret.left(), MarkdownNoteEditor::horizontalInset);
    }
};

TAVI_SCREEN_TEST_MAIN(TestMarkdownNoteEditor)
#include "tst_markdown_note_editor.moc"
