// A note's title and preview as the note lists show them.
#include "Tavi_Ruved/services/RuvedNote.h"

#include <QTest>

using namespace Qt::StringLiterals;
using tavi::RuvedNote;

class TestRuvedNote : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each row gives a note body and the title and preview expected from it: blank lines, labels,
    // markdown marks and line-break kinds.
    void titlesAndPreviews_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("preview");
        QTest::newRow("an empty note") << QString() << u"Note"_s << QString();
        QTest::newRow("only blank lines") << u" \n\t\n"_s << u"Note"_s << QString();
        QTest::newRow("a title label is removed") << u"Title: Groceries"_s << u"Groceries"_s << QString();
        QTest::newRow("an upper-case label with an en dash") << u"TITLE – Plan"_s << u"Plan"_s << QString();
        // The label-only first line is still the title line, so the next line goes to the preview,
        // not the title.
        QTest::newRow("a bare label leaves no title, whatever follows")
            << u"Title:\nActual words"_s << u"Note"_s << u"Actual words"_s;
        QTest::newRow("heading and emphasis marks around the title")
            << u"## **Weekly review**"_s << u"Weekly review"_s << QString();
        // Marks are stripped only at the ends of the title, never between characters.
        QTest::newRow("marks inside the title stay") << u"a*b_c"_s << u"a*b_c"_s << QString();
        QTest::newRow("the title line is the first non-blank one")
            << u"\n\n  First  \nSecond"_s << u"First"_s << u"Second"_s;
        // The blank line is skipped, and "# ", "- ", "2) " and the stars are removed; what is left
        // is joined with single spaces.
        QTest::newRow("a six-line note") << u"Trip\n\n# Packing\n- socks\n2) tickets\n**Call** mum"_s << u"Trip"_s
                                         << u"Packing socks tickets Call mum"_s;
        QTest::newRow("a heading mark, then a bullet") << u"T\n### - item"_s << u"T"_s << u"item"_s;
        // "12." is not a number mark because no space follows the point, so "12.5 kg" passes
        // unchanged.
        QTest::newRow("a number without a space after its point stays") << u"T\n12.5 kg"_s << u"T"_s << u"12.5 kg"_s;
        // CRLF, U+2028 and U+0085 each split the body, giving three preview lines.
        QTest::newRow("every kind of line break ends a line")
            << u"T\r\none\u2028two\u0085three"_s << u"T"_s << u"one two three"_s;
        QTest::newRow("a title line after blank and tab-indented lines")
            << u"\n  \n\tShopping list \nmilk"_s << u"Shopping list"_s << u"milk"_s;
        QTest::newRow("heading and emphasis marks at both ends of the title")
            << u"## **Idea** ##"_s << u"Idea"_s << QString();
        // Only marks at the ends go; the stars after "Idea:" follow a word and stay.
        QTest::newRow("marks after a word inside the title stay")
            << u"**Idea:** voice memos"_s << u"Idea:** voice memos"_s << QString();
        // Nothing remains once the marks are stripped, so the "Note" fallback applies.
        QTest::newRow("a title of marks alone is a note") << u"# **"_s << u"Note"_s << QString();
        QTest::newRow("preview lines are trimmed and blank ones skipped")
            << u"Title\nfirst\n\n  second  "_s << u"Title"_s << u"first second"_s;
        QTest::newRow("list and heading marks leave the preview")
            << u"Groceries\n- milk\n* eggs\n2. bread\n### Later"_s << u"Groceries"_s << u"milk eggs bread Later"_s;
        QTest::newRow("asterisks leave the preview")
            << u"Title\nsome **bold** text"_s << u"Title"_s << u"some bold text"_s;
        QTest::newRow("a title followed by blank lines has no preview") << u"Title\n\n"_s << u"Title"_s << QString();
    }
    void titlesAndPreviews()
    {
        QFETCH(QString, text);
        QFETCH(QString, title);
        QFETCH(QString, preview);
        // The id and creation time play no part in the title or the preview.
        const RuvedNote note{u"n"_s, text, {}};
        QCOMPARE(note.title(), title);
        QCOMPARE(note.preview(), preview);
    }

    void longTitlesKeepTheirFirstHundredCharacters()
    {
        const RuvedNote plain{u"n"_s, QString(150, u'x'), {}};
        QCOMPARE(plain.title(), QString(100, u'x'));
        // A character made of several code points counts once.
        const QString accented = u"e\u0301"_s;
        const RuvedNote combined{u"n"_s, accented.repeated(150), {}};
        // "e" plus a combining acute is two UTF-16 units but one character, so a 100-character
        // title keeps 200 units.
        QCOMPARE(combined.title(), accented.repeated(100));
    }
};

QTEST_GUILESS_MAIN(TestRuvedNote)
#include "tst_ruved_note.moc"
