/*
 * Checks the note Markdown conversion on its own: how one line is read into a paragraph kind, a
 * list marker and bold or italic runs, how a single run is written back with star markers, and how
 * text rendered into a QTextDocument and serialized again comes out. Further tests inspect the
 * rendered document itself (its fonts, margins and block kinds) and the writing of blocks whose
 * kind property is unknown or whose marker text was deleted by editing.
 */
#include "Tavi_Ruved/screens/controls/Fonts.h"
#include "Tavi_Ruved/screens/notes/NoteMarkdown.h"
#include "Tavi_Ruved/screens/testsupport/ScreenTest.h"

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

using namespace tavi::screens;
using namespace Qt::StringLiterals;
namespace md = tavi::screens::NoteMarkdown;

namespace {

// Runs written compactly: "a |BI:b| c" is a plain "a ", a bold and italic "b" and a plain " c".
QString describe(const QList<NoteRun> &runs)
{
    QStringList parts;
    for (const NoteRun &run : runs) {
        const QString flags = QString(run.bold ? u"B"_s : QString()) + (run.italic ? u"I"_s : QString());
        // Flags come before the text as B then I, so a run with both reads BI:. A plain run is
        // just its text, and a paragraph with no runs describes as an empty string.
        parts.append(flags.isEmpty() ? run.text : flags + u':' + run.text);
    }
    return parts.join(u'|');
}

// The format of the character at position.
QTextCharFormat formatAt(QTextDocument &document, int position)
{
    QTextCursor cursor(&document);
    // QTextCursor::charFormat gives the format of the character before the cursor, so the cursor
    // goes one past position to read the character at it.
    cursor.setPosition(position + 1);
    return cursor.charFormat();
}

// Renders the Markdown into a fresh document and serializes it straight back, with no editing in
// between.
QString roundTrip(const QString &markdown)
{
    QTextDocument document;
    md::renderMarkdown(document, markdown);
    return md::serializeMarkdown(document);
}

} // namespace

// Each data row pairs an input with the output its test expects, and the row name states the rule
// being checked.
class TestNoteMarkdown : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void eachLineReadsAsItsKindMarkerAndRuns_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("marker");
        QTest::addColumn<QString>("runs");

        QTest::newRow("one hash is a heading") << u"# A"_s << u"heading"_s << QString() << u"A"_s;
        QTest::newRow("four hashes are a heading") << u"#### A"_s << u"heading"_s << QString() << u"A"_s;
        // Headings stop at four hashes: a fifth leaves the whole line, hashes included, as body
        // text.
        QTest::newRow("five hashes stay body text") << u"##### A"_s << u"body"_s << QString() << u"##### A"_s;
        QTest::newRow("a hash needs a space after it") << u"#A"_s << u"body"_s << QString() << u"#A"_s;
        QTest::newRow("a star and a space is a bullet, not italic")
            << u"* item"_s << u"bullet"_s << u"•\t"_s << u"item"_s;
        QTest::newRow("a round bullet is a bullet") << u"• item"_s << u"bullet"_s << u"•\t"_s << u"item"_s;
        QTest::newRow("a closing parenthesis numbers like a dot")
            << u"10) ten"_s << u"numbered"_s << u"10.\t"_s << u"ten"_s;
        QTest::newRow("an indented number keeps its digits") << u"  3) x"_s << u"numbered"_s << u"3.\t"_s << u"x"_s;
        // 1.5 has no space after its dot and stays body text, not a numbered item.
        QTest::newRow("a decimal is not a list") << u"1.5 litres"_s << u"body"_s << QString() << u"1.5 litres"_s;
        QTest::newRow("a bullet with no text stays an item") << u"- "_s << u"bullet"_s << u"•\t"_s << QString();
        // A heading marker with nothing after it gives a body line with no runs, not an empty
        // heading.
        QTest::newRow("a heading marker alone is an empty body line")
            << u"## "_s << u"body"_s << QString() << QString();
        QTest::newRow("bold at the start of a line is a body line")
            << u"**b** x"_s << u"body"_s << QString() << u"B:b| x"_s;
        QTest::newRow("three stars are bold and italic")
            << u"a ***b*** c"_s << u"body"_s << QString() << u"a |BI:b| c"_s;
        // Spaces just inside the stars do not stop them pairing: the italic run is " 3 ", spaces
        // included.
        QTest::newRow("stars around spaces are italic") << u"2 * 3 * 4"_s << u"body"_s << QString() << u"2 |I: 3 | 4"_s;
        QTest::newRow("a lone star at the end stays a star") << u"a *"_s << u"body"_s << QString() << u"a *"_s;
        QTest::newRow("an unclosed marker is plain text") << u"**a"_s << u"body"_s << QString() << u"**a"_s;
        // Inside a bold run the single stars are kept as literal text rather than opening an
        // italic run.
        QTest::newRow("markers do not nest") << u"**a *b* c**"_s << u"body"_s << QString() << u"B:a *b* c"_s;
        QTest::newRow("underscores are plain text") << u"_a_ [l](u)"_s << u"body"_s << QString() << u"_a_ [l](u)"_s;
        QTest::newRow("inline markers inside a bullet")
            << u"- **milk** and eggs"_s << u"bullet"_s << u"•\t"_s << u"B:milk| and eggs"_s;
    }
    void eachLineReadsAsItsKindMarkerAndRuns()
    {
        QFETCH(QString, line);
        QFETCH(QString, kind);
        QFETCH(QString, marker);
        QFETCH(QString, runs);
        // The kind is compared through rawValue, its text name, so the data rows can list it as
        // heading, bullet, numbered or body.
        const NoteParagraph paragraph = md::parseMarkdownLine(line);
        QCOMPARE(rawValue(paragraph.kind), kind);
        QCOMPARE(paragraph.marker, marker);
        QCOMPARE(describe(paragraph.runs), runs);
    }

    void eachRunIsWrittenWithItsMarkers_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("bold");
        QTest::addColumn<bool>("italic");
        QTest::addColumn<QString>("written");

        QTest::newRow("plain text is unchanged") << u" a "_s << false << false << u" a "_s;
        QTest::newRow("bold gets two stars") << u"a"_s << true << false << u"**a**"_s;
        QTest::newRow("italic gets one star") << u"a"_s << false << true << u"*a*"_s;
        QTest::newRow("both get three stars") << u"a"_s << true << true << u"***a***"_s;
        // Leading and trailing spaces are written outside the stars, one space before and two
        // after, while the inner space stays inside.
        QTest::newRow("spaces move outside the markers") << u" a b  "_s << true << false << u" **a b**  "_s;
        // Without any non-space text there is nothing to mark, so the flags have no effect.
        QTest::newRow("a run of only spaces gets no markers") << u"   "_s << true << true << u"   "_s;
    }
    void eachRunIsWrittenWithItsMarkers()
    {
        QFETCH(QString, text);
        QFETCH(bool, bold);
        QFETCH(bool, italic);
        QFETCH(QString, written);
        QCOMPARE(md::inlineMarkdown(text, bold, italic), written);
    }

    void markdownSurvivesTheDocument_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<QString>("written");

        // Reading accepts one to four hashes, but writing uses the single level of two.
        QTest::newRow("any heading level is written as two hashes") << u"# A\n#### B"_s << u"## A\n## B"_s;
        QTest::newRow("five hashes stay as they are") << u"##### A"_s << u"##### A"_s;
        QTest::newRow("star and round bullets become dashes") << u"* a\n• b\n- c"_s << u"- a\n- b\n- c"_s;
        // Leading spaces and tabs survive as written, and a closing parenthesis comes back as a
        // dot.
        QTest::newRow("nested items keep their indentation")
            << u"- fruit\n  - apples\n\t- pears\n    1) one"_s << u"- fruit\n  - apples\n\t- pears\n    1. one"_s;
        QTest::newRow("a numbered item keeps its number") << u"7) seven\n10. ten"_s << u"7. seven\n10. ten"_s;
        QTest::newRow("spaces inside markers move outside") << u"** a **"_s << u" **a** "_s;
        QTest::newRow("an unclosed marker is unchanged") << u"**a"_s << u"**a"_s;
        QTest::newRow("bold and italic runs are unchanged") << u"a ***b*** c *d* **e**"_s << u"a ***b*** c *d* **e**"_s;
        // The final line break is lost on the way through. With two, the first one remains.
        QTest::newRow("a trailing line break is dropped") << u"a\n"_s << u"a"_s;
        QTest::newRow("only one trailing line break is dropped") << u"a\n\n"_s << u"a\n"_s;
        // An empty last line holding only a heading marker renders as an empty body block, so
        // nothing of it is written.
        QTest::newRow("a last heading marker alone disappears") << u"a\n## "_s << u"a"_s;
        QTest::newRow("empty lines between paragraphs stay") << u"a\n\n\nb"_s << u"a\n\n\nb"_s;
        QTest::newRow("empty list items stay items") << u"- \n1. "_s << u"- \n1. "_s;
        QTest::newRow("body text with marks it does not read stays")
            << u"_a_ [l](u) #x 1.5"_s << u"_a_ [l](u) #x 1.5"_s;
        QTest::newRow("an empty note stays empty") << QString() << QString();
        QTest::newRow("a carriage return before a line break goes") << u"a\r\nb"_s << u"a\nb"_s;
    }
    void markdownSurvivesTheDocument()
    {
        QFETCH(QString, markdown);
        QFETCH(QString, written);
        // The first pass checks the input as it is read and then written. For example, "a\n\n"
        // must come out as "a\n"; such a result ending in a break is left out of the second pass,
        // since it would lose that break too.
        QCOMPARE(roundTrip(markdown), written);
        // Writing is stable: what was written reads back to itself (less the line break
        // it drops at the end).
        if (!written.endsWith(u'\n'))
            QCOMPARE(roundTrip(written), written);
    }

    void theDocumentShowsEachKindInItsFont()
    {
        QTextDocument document;
        md::renderMarkdown(document, u"# Plan\n- **milk**\n2) *eggs*\ntext"_s);
        // Each line becomes one block, so four lines give four blocks.
        QCOMPARE(document.blockCount(), 4);

        const QTextBlock heading = document.findBlockByNumber(0);
        QCOMPARE(md::blockKind(heading), NoteBlockKind::heading);
        QCOMPARE(heading.text(), u"Plan"_s);
        // The heading's font is read from its first fragment, the start of "Plan".
        const QFont headingFont = heading.begin().fragment().charFormat().font();
        // Headings use an 18 px DemiBold font, with 10 px above and 4 px below.
        QCOMPARE(headingFont.pixelSize(), 18);
        QCOMPARE(headingFont.weight(), QFont::DemiBold);
        QCOMPARE(heading.blockFormat().topMargin(), 10);
        QCOMPARE(heading.blockFormat().bottomMargin(), 4);

        const QTextBlock bullet = document.findBlockByNumber(1);
        // The rendered bullet carries its marker as text, a round bullet and a tab, before the
        // item's own text.
        QCOMPARE(bullet.text(), u"•\tmilk"_s);
        // A left margin of 22 with a text indent of -22 starts the first line, where the marker
        // is, 22 px left of the rest, so wrapped lines line up under the item text.
        QCOMPARE(bullet.blockFormat().leftMargin(), 22);
        QCOMPARE(bullet.blockFormat().textIndent(), -22);
        // Two characters in skips the bullet and tab to the first letter of milk.
        const QTextCharFormat milk = formatAt(document, bullet.position() + 2);
        QVERIFY(milk.boolProperty(md::boldProperty));
        // A bold run carries boldProperty as well as a DemiBold weight, and list text is 15 px.
        QCOMPARE(milk.font().weight(), QFont::DemiBold);
        QCOMPARE(milk.font().pixelSize(), 15);

        const QTextBlock numbered = document.findBlockByNumber(2);
        QCOMPARE(numbered.text(), u"2.\teggs"_s);
        // Numbered items get a wider margin than bullets: 28 px against 22.
        QCOMPARE(numbered.blockFormat().leftMargin(), 28);
        // Three characters in skips "2." and the tab to the first letter of eggs.
        QVERIFY(formatAt(document, numbered.position() + 3).font().italic());
        QCOMPARE(md::blockKind(document.findBlockByNumber(3)), NoteBlockKind::body);
    }

    void aNestedItemIsDrawnFurtherInThanItsParent()
    {
        QTextDocument document;
        md::renderMarkdown(document, u"- a\n  - b"_s);
        // Two leading spaces add two indent columns to the bullet margin of 22.
        QCOMPARE(document.findBlockByNumber(1).blockFormat().leftMargin(), 22 + 2 * md::indentColumnPx);
    }

    // Blocks built by hand with kinds renderMarkdown never sets, the string "quote" and the number
    // 3, are written as body text with their text unchanged.
    void aParagraphWithoutAKnownKindIsWrittenAsBody()
    {
        QTextDocument document;
        QTextCursor cursor(&document);
        QTextBlockFormat unknown;
        unknown.setProperty(md::blockKindProperty, u"quote"_s);
        cursor.setBlockFormat(unknown);
        cursor.insertText(u"- not a list"_s);
        QTextBlockFormat number;
        number.setProperty(md::blockKindProperty, 3);
        cursor.insertBlock(number);
        cursor.insertText(u"plain"_s);
        QCOMPARE(md::serializeMarkdown(document), u"- not a list\nplain"_s);
    }

    void aListItemWhoseMarkerWasDeletedStillWritesOne()
    {
        QTextDocument document;
        md::renderMarkdown(document, u"3) three\n- dash"_s);
        QTextCursor cursor(&document);
        cursor.setPosition(0);
        // Selects the first two characters, the rendered marker "3." of the numbered item.
        cursor.setPosition(2, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
        cursor.setPosition(document.findBlockByNumber(1).position());
        // Selects the bullet and its tab at the start of the second block.
        cursor.setPosition(cursor.position() + 2, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
        // Both items still write a list marker. The numbered one, with its digits gone, writes 1
        // and keeps the tab left in its text.
        QCOMPARE(md::serializeMarkdown(document), u"1. \tthree\n- dash"_s);
    }
};

TAVI_SCREEN_TEST_MAIN(TestNoteMarkdown)
#include "tst_note_markdown.moc"
