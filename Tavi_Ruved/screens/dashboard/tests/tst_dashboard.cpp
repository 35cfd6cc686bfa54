/*
 * Tests the dashboard view against a fake store and a fixed clock. Each test fills the store,
 * opens the view at page size through DashboardFixture, then checks one area: the stat cards, the
 * recent-note list, the error banner and refresh, the instruction text, or the shortcut key caps.
 * saveGrab keeps screenshots of the empty, error and full dashboards. Data-driven tests pair a
 * _data function with rows read back by QFETCH.
 */
#include "Tavi_Ruved/screens/ShellState.h"
#include "Tavi_Ruved/screens/controls/EmptyState.h"
#include "Tavi_Ruved/screens/controls/MessageBanner.h"
#include "Tavi_Ruved/screens/controls/PageHeader.h"
#include "Tavi_Ruved/screens/controls/StatCard.h"
#include "Tavi_Ruved/screens/controls/TextLabel.h"
#include "Tavi_Ruved/screens/dashboard/DashboardShortcutCard.h"
#include "Tavi_Ruved/screens/dashboard/DashboardView.h"
#include "Tavi_Ruved/screens/dashboard/RecentNoteButton.h"
#include "Tavi_Ruved/screens/dashboard/ShortcutKeyCap.h"
#include "Tavi_Ruved/screens/services/fake/FakeScreensStore.h"
#include "Tavi_Ruved/screens/testsupport/ScreenTest.h"
#include "Tavi_Ruved/testsupport/ScreensRig.h"

#include <QAbstractButton>
#include <QLabel>

using namespace tavi;
using namespace tavi::screens;
using namespace tavi::screens::testing;
using namespace Qt::StringLiterals;

namespace {

// 1060 - 216 gives a page 844 wide and 720 high.
const QSize pageSize{1060 - 216, 720};
// The view's clock always returns this time, so "today" in the tests is this value's day, whenever
// the tests run.
const QDateTime noon(QDate(2026, 12, 12), QTime(12, 0));

RuvedNote note(int i, const QString &text)
{
    // Note i gets the id note-i and is made i hours before noon, so note 0 is the newest and note
    // 1 is an hour older.
    return {u"note-%1"_s.arg(i), text, noon.addSecs(-3600 * i)};
}

QList<RuvedNote> notes(int count)
{
    QList<RuvedNote> list;
    for (int i = 0; i < count; ++i)
        list.append(note(i, u"# Meeting notes %1\nDiscussed the roadmap for the next quarter.\n- ship it"_s.arg(i)));
    return list;
}

struct DashboardFixture {
    ScreensRig rig;
    FakeScreensStore store;
    ShellState shell;
    // Created only by open(), after a test has filled the store. Declared last, so it is destroyed
    // first, before the rig, store and shell it refers to.
    std::unique_ptr<DashboardView> view;

    DashboardView &open()
    {
        // The clock lambda pins "now" to noon for every date the view computes.
        view = std::make_unique<DashboardView>(rig.controller, store, shell, [] { return noon; });
        show(*view, pageSize);
        return *view;
    }
};

} // namespace

class TestDashboard : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void todaysWordsCountOnlyForToday_data()
    {
        QTest::addColumn<QString>("usageDay");
        QTest::addColumn<QString>("shown");
        QTest::newRow("today's figures") << u"2026-12-12"_s << u"1234"_s;
        // Figures stamped with the previous day count as nothing today, so 1234 words show as 0.
        QTest::newRow("yesterday's figures") << u"2026-12-11"_s << u"0"_s;
    }

    void todaysWordsCountOnlyForToday()
    {
        QFETCH(QString, usageDay);
        QFETCH(QString, shown);
        DashboardFixture f;
        UserStats stats;
        stats.wordCount = 1234;
        stats.usageDay = usageDay;
        f.store.setStats(stats);
        DashboardView &view = f.open();
        QCOMPARE(view.todayCard()->valueLabel()->text(), shown);
    }

    void theLibraryCountsPhrasesAndTerms()
    {
        DashboardFixture f;
        DashboardView &view = f.open();
        // Set after the view is open, so the card must follow the store's changes. The value 2 is
        // one phrase plus one term.
        f.store.setPhrases({{u"p1"_s, u"Kind regards"_s, 3}});
        f.store.setDictionary({u"Voviz"_s});
        QCOMPARE(view.libraryCard()->valueLabel()->text(), u"2"_s);
        QCOMPARE(view.libraryCard()->detailLabel()->text(), u"1 phrases, 1 terms"_s);
    }

    void theStatCardsShareTheWidthEqually()
    {
        DashboardFixture f;
        UserStats stats;
        stats.wordCount = 123456789;
        stats.usageDay = u"2026-12-12"_s;
        f.store.setStats(stats);
        DashboardView &view = f.open();
        // A nine-digit word count must not widen the today card past its neighbour.
        QCOMPARE(view.todayCard()->width(), view.libraryCard()->width());
    }

    void withoutNotesTheEmptyStateStands()
    {
        DashboardFixture f;
        DashboardView &view = f.open();
        QVERIFY(view.emptyState());
        QCOMPARE(view.emptyState()->height(), DashboardView::emptyStateHeight);
        QCOMPARE(view.emptyState()->titleLabel()->text(), u"No notes"_s);
        QCOMPARE(view.recentNotes().size(), 0);
        saveGrab(grab(view), u"dashboard-empty"_s);
    }

    void atMostFiveNotesWithDividersBetween_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("entries");
        QTest::addColumn<int>("dividers");
        // Seven notes show only five entries, with a divider between each pair, so four dividers.
        // One note shows one entry and no divider.
        QTest::newRow("seven notes") << 7 << 5 << 4;
        QTest::newRow("one note") << 1 << 1 << 0;
    }

    void atMostFiveNotesWithDividersBetween()
    {
        QFETCH(int, count);
        QFETCH(int, entries);
        QFETCH(int, dividers);
        DashboardFixture f;
        f.store.setNotes(notes(count));
        DashboardView &view = f.open();
        QCOMPARE(view.recentNotes().size(), entries);
        QCOMPARE(view.dividerCount(), dividers);
        QCOMPARE(view.emptyState(), nullptr);
        QCOMPARE(view.recentNotes().first()->title(), u"Meeting notes 0"_s);
        QCOMPARE(view.recentNotes().first()->detail(), u"Discussed the roadmap for the next quarter. ship it"_s);
    }

    void aNoteWithoutAPreviewShowsWhenItWasMade()
    {
        DashboardFixture f;
        f.store.setNotes({note(0, u"Just a title"_s)});
        DashboardView &view = f.open();
        RecentNoteButton *entry = view.recentNotes().first();
        // A text with only a title line has no preview, so the detail is the date line of note 0's
        // creation time, noon.
        QCOMPARE(entry->detail(), RecentNoteButton::dateLine(noon));
        QVERIFY(entry->detail().contains(u"2026"_s));
    }

    void aLongPreviewIsCutAfterTwoLines()
    {
        DashboardFixture f;
        // 200 repeats of "word " is 1000 characters, far more than two lines at page width.
        f.store.setNotes({note(0, u"Title\n"_s + QString(u"word "_s).repeated(200))});
        DashboardView &view = f.open();
        const QStringList lines = view.recentNotes().first()->shownDetailLines();
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines.last().endsWith(u"…"_s));
    }

    void clickingARecentNoteOpensItInTheNotesSection()
    {
        DashboardFixture f;
        f.store.setNotes(notes(3));
        DashboardView &view = f.open();
        QTest::mouseClick(view.recentNotes().at(1), Qt::LeftButton);
        QCOMPARE(f.shell.selectedNoteID(), std::optional(u"note-1"_s));
        QCOMPARE(f.shell.selection(), std::optional(AppSection::notes));
    }

    void refreshStartsOneReloadAndClearsTheBannerAtOnce()
    {
        DashboardFixture f;
        f.store.setErrorMessage(u"The network connection was lost."_s);
        // hold(true) keeps store calls pending until settleNext answers them, so the first reload
        // is still running when refresh is clicked.
        f.store.hold(true);
        DashboardView &view = f.open();
        QVERIFY(view.errorBanner()->isVisible());
        saveGrab(grab(view), u"dashboard-error"_s);
        QTest::mouseClick(view.header()->button(), Qt::LeftButton);
        // The banner hides at the click, before the store has answered.
        QVERIFY(view.errorBanner()->isHidden());
        QTest::mouseClick(view.header()->button(), Qt::LeftButton);
        // The second click while the reload is held must not start another reload, so exactly one
        // reloadAll call is recorded.
        QCOMPARE(f.store.calls.count(u"reloadAll"_s), 1);
        // Answering the held reload with a message fails it. QTRY waits for the banner to come
        // back with that text.
        f.store.settleNext(u"Still offline."_s);
        QTRY_VERIFY(view.errorBanner()->isVisible());
        QCOMPARE(view.errorBanner()->message().text, u"Still offline."_s);
    }

    void theClipboardOptionRewordsTheInstructionCardInPlace()
    {
        DashboardFixture f;
        DashboardView &view = f.open();
        DashboardShortcutCard *card = view.instructionCard();
        QCOMPARE(card->detailLabel()->text(),
                 u"Describe what Tavi should write, then press it again to create and paste."_s);
        f.rig.controller.setInstructionsUseClipboard(true);
        // The clipboard setting rewords the same card object instead of replacing it.
        QCOMPARE(view.instructionCard(), card);
        QCOMPARE(card->detailLabel()->text(),
                 u"Describe how to transform your clipboard text, then press it again to create."_s);
    }

    void keyCapsShowTheKeysAndTheWrittenForm_data()
    {
        QTest::addColumn<HotKeyChoice>("hotKey");
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QString>("written");
        QTest::addColumn<QString>("spoken");
        // Each row pairs a choice with the key-cap text (joined by plus signs), the written form
        // (plus signs with spaces) and the spoken accessible name.
        QTest::newRow("ctrl shift space") << HotKeyChoice{49, 768} << u"Ctrl+Shift+Space"_s << u"Ctrl + Shift + Space"_s
                                          << u"Global shortcut: Ctrl Shift Space"_s;
        QTest::newRow("a modifier-only chord") << HotKeyChoice{0xFFFFFFFF, 768} << u"Ctrl+Shift"_s << u"Ctrl + Shift"_s
                                               << u"Global shortcut: Ctrl Shift"_s;
        QTest::newRow("space alone") << HotKeyChoice{49, 0} << u"Space"_s << u"Space"_s << u"Global shortcut: Space"_s;
    }

    void keyCapsShowTheKeysAndTheWrittenForm()
    {
        QFETCH(HotKeyChoice, hotKey);
        QFETCH(QString, keys);
        QFETCH(QString, written);
        QFETCH(QString, spoken);
        DashboardFixture f;
        DashboardView &view = f.open();
        f.rig.controller.setHotKey(hotKey);
        ShortcutKeyCap *cap = view.dictationCard()->keyCap();
        QCOMPARE(cap->keysText(), keys);
        QCOMPARE(cap->displayText(), written);
        QCOMPARE(cap->accessibleName(), spoken);
        // The cap keeps capHeight whatever the keys are.
        QCOMPARE(cap->height(), ShortcutKeyCap::capHeight);
    }

    void aLongDetailWrapsAndKeepsItsDistanceFromTheKeyCap()
    {
        // Built alone, without a dashboard. The detail is repeated three times so that at 600 wide
        // it wraps past two lines.
        DashboardShortcutCard card(
            u"Your dictation shortcut"_s,
            u"Press it anywhere to start dictating, then press it again to finish. "_s.repeated(3), u"waveform"_s,
            HotKeyChoice::commandShiftSpace());
        show(card, {600, 200});
        // QTRY because the label's wrapped height settles only after the card is shown and laid
        // out.
        QTRY_VERIFY(card.detailLabel()->height() > 2 * card.detailLabel()->fontMetrics().height());
        const int textRight = card.detailLabel()->mapTo(&card, QPoint(card.detailLabel()->width(), 0)).x();
        const int capLeft = card.keyCap()->mapTo(&card, QPoint()).x();
        // On failure the message prints the actual gap.
        QVERIFY2(capLeft - textRight >= DashboardShortcutCard::minimumGap,
                 qPrintable(QString::number(capLeft - textRight)));
    }

    void aFullDashboard()
    {
        DashboardFixture f;
        UserStats stats;
        stats.wordCount = 2481;
        stats.usageDay = u"2026-12-12"_s;
        f.store.setStats(stats);
        f.store.setPhrases({{u"p1"_s, u"Kind regards"_s, 3}, {u"p2"_s, u"Talk soon"_s, 0}});
        f.store.setDictionary({u"Voviz"_s, u"Ruved"_s, u"Kubernetes"_s});
        QList<RuvedNote> list = notes(7);
        // A first line far over 100 characters. The test expects the shown title to be exactly 100
        // characters long.
        list[0].text = u"Title: A very long note title that goes on and on about the quarterly planning session "
                       "and everything we decided there\nFirst point of many. Second point that is rather long too. "
                       "Third point that makes the preview wrap onto a second line and beyond it."_s;
        // A title with no preview, so this entry shows its date instead.
        list[2].text = u"Shopping list"_s;
        f.store.setNotes(list);
        DashboardView &view = f.open();
        saveGrab(grab(view), u"dashboard"_s);
        QCOMPARE(view.recentNotes().first()->title().size(), 100);
    }
};

TAVI_SCREEN_TEST_MAIN(TestDashboard)
#include "tst_dashboard.moc"
