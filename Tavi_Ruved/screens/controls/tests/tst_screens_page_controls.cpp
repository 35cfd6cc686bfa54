/*
 * Renders the page-level controls inside a TestPage and checks their layout and pixels: the page
 * header's button rule and arrow, title wrapping, stat card text, library row dividers and delete
 * callbacks, the empty state's centring, and icon tiles with an unknown symbol. Each rendering
 * test adds its widget to page.layout followed by a stretch, so the widget keeps its preferred
 * height at the top. show() grabs the page at the given size, and child geometry is then read in
 * page coordinates to index that grab. The tests treat the page backdrop as white, so expected
 * colours are built with over() onto white.
 */
#include "Tavi_Ruved/screens/controls/AppPalette.h"
#include "Tavi_Ruved/screens/controls/EmptyState.h"
#include "Tavi_Ruved/screens/controls/HeaderButton.h"
#include "Tavi_Ruved/screens/controls/IconTile.h"
#include "Tavi_Ruved/screens/controls/LibraryRow.h"
#include "Tavi_Ruved/screens/controls/PageHeader.h"
#include "Tavi_Ruved/screens/controls/Semantic.h"
#include "Tavi_Ruved/screens/controls/StatCard.h"
#include "Tavi_Ruved/screens/controls/SurfaceHost.h"
#include "Tavi_Ruved/screens/testsupport/ScreenTest.h"
#include "Tavi_Ruved/screens/testsupport/TestPage.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

using namespace tavi::screens;
using namespace tavi::screens::testing;
using namespace Qt::StringLiterals;

namespace {

// Scans every pixel of the inclusive rectangle and returns the smallest red channel, as a cheap
// test for dark ink; an empty rectangle never enters the loop and returns 255.
int darkestRed(const QImage &img, const QRect &r)
{
    int darkest = 255;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            darkest = std::min(darkest, img.pixelColor(x, y).red());
    return darkest;
}

const QColor white(Qt::white);

} // namespace

class TestScreensPageControls : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The four rows cover every combination of a button title and an action.
    void theHeaderButtonNeedsBothATitleAndAnAction_data()
    {
        QTest::addColumn<bool>("withTitle");
        QTest::addColumn<bool>("withAction");
        QTest::newRow("a title without an action") << true << false;
        QTest::newRow("an action without a title") << false << true;
        QTest::newRow("neither") << false << false;
        QTest::newRow("both") << true << true;
    }

    void theHeaderButtonNeedsBothATitleAndAnAction()
    {
        QFETCH(bool, withTitle);
        QFETCH(bool, withAction);
        int clicks = 0;
        // The title is an optional string, and the action is an empty std::function when
        // withAction is false.
        PageHeader header(u"Library"_s, u"Phrases and terms"_s, withTitle ? std::optional(u"Refresh"_s) : std::nullopt,
                          std::nullopt,
                          withAction ? std::function<void()>([&] { ++clicks; }) : std::function<void()>());
        // A button exists only when both the title and the action are given, and one click must
        // run the action exactly once.
        QCOMPARE(header.button() != nullptr, withTitle && withAction);
        if (header.button()) {
            QTest::mouseClick(header.button(), Qt::LeftButton);
            QCOMPARE(clicks, 1);
        }
    }

    void aHeaderButtonWithoutIconShowsTheArrow()
    {
        TestPage page(0);
        // No icon is given (std::nullopt), so the button has to fall back to the arrow symbol.
        auto *header = new PageHeader(u"Dashboard"_s, u"Today at a glance"_s, u"Open"_s, std::nullopt, [] {});
        page.layout->addWidget(header);
        page.layout->addStretch();
        const QImage img = show(page, {600, 140});
        saveGrab(img, u"header"_s);
        auto *button = qobject_cast<HeaderButton *>(header->button());
        QVERIFY(button);
        QCOMPARE(button->symbol(), u"arrow.right"_s);
        QCOMPARE(button->height(), 32);
        // glyphRect is in the button's own coordinates; mapping the button's origin to the page
        // turns it into a rectangle in the grab.
        const QRect glyph = button->glyphRect().translated(button->mapTo(&page, QPoint()));
        // A red channel below 120 inside the glyph area shows that the arrow was drawn in dark
        // ink.
        QVERIFY(darkestRed(img, glyph) < 120);
        QCOMPARE(header->titleLabel()->font().pixelSize(), 28);
    }

    void aLongTitleWrapsAndTheButtonStaysCentredOnTheTextBlock()
    {
        TestPage page(0);
        // Three copies of the sentence cannot fit in 500 px, which forces the title to wrap.
        auto *header = new PageHeader(QString(u"A very long page title that cannot fit "_s).repeated(3), u"Subtitle"_s,
                                      u"Refresh"_s, u"arrow.right"_s, [] {});
        page.layout->addWidget(header);
        page.layout->addStretch();
        const QImage img = show(page, {500, 320});
        saveGrab(img, u"long-header"_s);
        // A title taller than two 28 px lines has wrapped.
        QVERIFY(header->titleLabel()->height() > 2 * 28);
        QCOMPARE(header->button()->height(), 32);
        const int textTop = header->titleLabel()->geometry().top();
        const int textBottom = header->subtitleLabel()->geometry().bottom();
        // The button's centre must lie within 1 px of the midpoint between the title's top and the
        // subtitle's bottom; with text from y 20 to 120, that means 69 to 71.
        QVERIFY(qAbs(header->button()->geometry().center().y() - (textTop + textBottom) / 2) <= 1);
    }

    void aStatCardCapitalisesOnlyItsCaption()
    {
        TestPage page(0);
        auto *card = new StatCard(u"Today"_s, u"1,204 words"_s, u"dictated today"_s, u"chart.bar.xaxis"_s);
        page.layout->addWidget(card);
        page.layout->addStretch();
        saveGrab(show(page, {340, 200}), u"stat-card"_s);
        // Only the caption is upper-cased; the value and detail keep their case.
        QCOMPARE(card->captionLabel()->text(), u"TODAY"_s);
        QCOMPARE(card->valueLabel()->text(), u"1,204 words"_s);
        QCOMPARE(card->detailLabel()->text(), u"dictated today"_s);
        QCOMPARE(card->tile()->size(), QSize(30, 30));
    }

    void eachLibraryRowHasADividerBelowAndNoneAboveTheFirst()
    {
        TestPage page(0);
        QList<LibraryRow *> rows;
        QStringList deleted;
        for (const QString &t : {u"Best regards"_s, u"See you soon"_s, u"Thanks!"_s}) {
            // Each callback captures its own title by value, so a click records that row's text
            // and no other.
            rows.append(new LibraryRow(t, u"Used 3 times"_s, [&deleted, t] { deleted.append(t); }));
            page.layout->addWidget(rows.last());
        }
        page.layout->addStretch();
        const QImage img = show(page, {400, 260});
        saveGrab(img, u"rows"_s);
        const int x = rows.first()->geometry().center().x();
        // White at the first row's top and on the pixel above it means no divider is drawn above
        // the first row.
        TAVI_COMPARE_COLOR(img.pixelColor(x, rows.first()->geometry().top()), white);
        TAVI_COMPARE_COLOR(img.pixelColor(x, rows.first()->geometry().top() - 1), white);
        for (LibraryRow *row : rows) {
            // Each row's last pixel row is the separator and the row above it is white, so the
            // divider is a single pixel line inside the bottom edge of its own row.
            TAVI_COMPARE_COLOR(img.pixelColor(x, row->geometry().bottom()), over(Semantic::separator, white));
            TAVI_COMPARE_COLOR(img.pixelColor(x, row->geometry().bottom() - 1), white);
        }

        // Clicking the middle row's delete button must run only that row's callback.
        QTest::mouseClick(rows[1]->deleteButton(), Qt::LeftButton);
        QCOMPARE(deleted, QStringList{u"See you soon"_s});
    }

    void aLongEmptyStateDetailWrapsWithEveryLineCentred()
    {
        TestPage page(0);
        // Zero margins let the empty state span the full 300 px, which the width check below
        // relies on.
        page.layout->setContentsMargins(0, 0, 0, 0);
        auto *empty = new EmptyState(u"note.text"_s, u"No notes yet"_s,
                                     u"Record a note with the microphone button or create one with the pencil. "
                                     u"Notes you write appear here, newest first."_s);
        page.layout->addWidget(empty);
        page.layout->addStretch();
        const QImage img = show(page, {300, 300});
        saveGrab(img, u"empty-state"_s);
        QCOMPARE(empty->width(), 300);
        QCOMPARE(empty->tile()->geometry().top(), EmptyState::padding);
        // The 42 px tile is centred: (300 - 42) / 2 = 129.
        QCOMPARE(empty->tile()->geometry().left(), (300 - 42) / 2);
        // height() - 1 is the last pixel row, so the gap between the detail's bottom and the
        // widget's edge equals the padding.
        QCOMPARE(empty->height() - 1 - empty->detailLabel()->geometry().bottom(), EmptyState::padding);

        const QRect detail = empty->detailLabel()->geometry();
        QList<QPair<int, int>> lines; // leftmost and rightmost ink of each text line
        int lineStart = -1;
        int left = detail.right(), right = detail.left();
        // Runs one row past the bottom; on that row the inner loop does not run, so it counts as
        // blank and closes a text line that touches the bottom edge.
        for (int y = detail.top(); y <= detail.bottom() + 1; ++y) {
            int l = detail.right(), r = detail.left();
            for (int x = detail.left(); y <= detail.bottom() && x <= detail.right(); ++x)
                if (img.pixelColor(x, y).red() < 200) {
                    l = std::min(l, x);
                    r = std::max(r, x);
                }
            const bool ink = l <= r;
            if (ink) {
                if (lineStart < 0)
                    lineStart = y, left = l, right = r;
                left = std::min(left, l);
                right = std::max(right, r);
            } else if (lineStart >= 0) {
                lines.append({left, right});
                lineStart = -1;
            }
        }
        QVERIFY2(lines.size() >= 2, qPrintable(QString::number(lines.size())));
        for (const auto &[l, r] : lines)
            QVERIFY2(qAbs((l - detail.left()) - (detail.right() - r)) <= 3, qPrintable(u"%1..%2"_s.arg(l).arg(r)));
        // Different starting x values for the first and last lines show centred lines of different
        // widths, not lines that all share one left edge.
        QVERIFY(lines.first().first != lines.last().first);
    }

    void anUnknownSymbolKeepsTheTileAndDrawsNoGlyph()
    {
        TestPage page(0);
        auto *tile = new IconTile(u"no.such.symbol"_s, 18, 42, 0.08, 12);
        auto *known = new IconTile(u"note.text"_s, 18, 42, 0.08, 12);
        page.layout->addWidget(tile);
        page.layout->addWidget(known);
        page.layout->addStretch();
        const QImage img = show(page, {120, 150});
        saveGrab(img, u"tiles"_s);
        const QColor fill = over(AppPalette::withAlpha(AppPalette::accent, 0.08), white);
        QCOMPARE(tile->size(), QSize(42, 42));
        // A 16 px square around the tile's centre must contain only the tile's fill, which shows
        // that no glyph was drawn.
        const QRect glyphArea = QRect(tile->geometry().center() - QPoint(8, 8), QSize(16, 16));
        for (int y = glyphArea.top(); y <= glyphArea.bottom(); ++y)
            for (int x = glyphArea.left(); x <= glyphArea.right(); ++x)
                TAVI_COMPARE_COLOR(img.pixelColor(x, y), fill);
        // The same square moved down to the known tile, which sits in the same column, must
        // contain ink.
        QVERIFY(darkestRed(img, glyphArea.translated(0, known->y() - tile->y())) < 200);
    }
};

TAVI_SCREEN_TEST_MAIN(TestScreensPageControls)
#include "tst_screens_page_controls.moc"
