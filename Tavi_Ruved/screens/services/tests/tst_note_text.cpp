/*
 * Table-driven QTest cases for NoteText::title and NoteText::preview. Each _data slot declares its
 * columns and named rows, and the matching slot fetches one row at a time and compares the
 * function's result with the expected one. The rows pin down the title rules: the first non-blank
 * line, a leading title label removed, end marks stripped, "Note" when nothing is left, and a cap
 * of 100 characters. They also pin down the preview rules: the later lines are joined, with list,
 * heading and asterisk marks removed.
 */
#include "Tavi_Ruved/screens/services/NoteText.h"

#include <QTest>

using namespace tavi::screens;
using namespace Qt::StringLiterals;

class TestNoteText : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void titles_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("title");
        QTest::newRow("the first line that is not blank") << u"\n  \n\tShopping list \nmilk"_s << u"Shopping list"_s;
        QTest::newRow("a title label in any case") << u"TITLE – Roadmap"_s << u"Roadmap"_s;
        QTest::newRow("heading and emphasis marks at both ends") << u"## **Idea** ##"_s << u"Idea"_s;
        // Only the marks at the two ends are stripped, so the "**" after "Idea:" stays in the
        // title.
        QTest::newRow("marks inside stay") << u"**Idea:** voice memos"_s << u"Idea:** voice memos"_s;
        QTest::newRow("nothing left is a note") << u"# **"_s << u"Note"_s;
        QTest::newRow("an empty text is a note") << QString() << u"Note"_s;
        // For example, 150 "x" characters give a title of exactly the first 100.
        QTest::newRow("at most 100 characters") << u"x"_s.repeated(150) << u"x"_s.repeated(100);
    }

    void titles()
    {
        QFETCH(QString, text);
        QFETCH(QString, title);
        QCOMPARE(NoteText::title(text), title);
    }

    void previews_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("preview");
        QTest::newRow("the lines after the title, joined") << u"Title\nfirst\n\n  second  "_s << u"first second"_s;
        QTest::newRow("list and heading marks go") << u"Groceries\n- milk\n* eggs\n2. bread\n### Later"_s
                                                   << u"milk eggs bread Later"_s;
        QTest::newRow("asterisks go") << u"Title\nsome **bold** text"_s << u"some bold text"_s;
        // A note with nothing after its title has an empty preview.
        QTest::newRow("only a title") << u"Title\n\n"_s << QString();
    }

    void previews()
    {
        QFETCH(QString, text);
        QFETCH(QString, preview);
        QCOMPARE(NoteText::preview(text), preview);
    }
};

// The test runs with a QCoreApplication only, since it checks text functions and shows no widget.
QTEST_GUILESS_MAIN(TestNoteText)
#include "tst_note_text.moc"
