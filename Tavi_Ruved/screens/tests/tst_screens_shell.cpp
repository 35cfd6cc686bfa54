/*
 * Drives a MainAppShell built over a ScreensRig and checks, through its ShellState, sidebar and
 * current screen, how choosing a section builds, keeps or drops the section screen. It also checks
 * how the sidebar is sized and painted, what the account line and update offer show, and when the
 * account store hooks fire. ScreenLog replaces the section builder, so a test can read back the
 * order in which screens were built and told they are leaving. Pixel checks grab the offscreen
 * window and compare sampled colours with ones composed by over(), within TAVI_COMPARE_COLOR's
 * tolerance. Each test makes its own rig and shell, so no state carries from one test to the next.
 */
#include "Tavi_Ruved/screens/MainAppShell.h"
#include "Tavi_Ruved/screens/SectionPlaceholder.h"
#include "Tavi_Ruved/screens/ShellSidebar.h"
#include "Tavi_Ruved/screens/ShellState.h"
#include "Tavi_Ruved/screens/SidebarItem.h"
#include "Tavi_Ruved/screens/UpdateOfferButton.h"
#include "Tavi_Ruved/screens/controls/AppPalette.h"
#include "Tavi_Ruved/screens/controls/ElidedLabel.h"
#include "Tavi_Ruved/screens/controls/PageHeader.h"
#include "Tavi_Ruved/screens/controls/Semantic.h"
#include "Tavi_Ruved/screens/testsupport/ScreenTest.h"
#include "Tavi_Ruved/testsupport/ScreensRig.h"

#include <QLabel>

using namespace tavi;
using namespace tavi::screens;
using namespace tavi::screens::testing;
using namespace Qt::StringLiterals;

namespace {

// Records each screen it builds and each time one hears that it is leaving.
struct ScreenLog {
    // Kept in call order, so tests compare whole sequences, including the build the shell makes
    // before any click.
    QList<AppSection> built;
    QList<AppSection> left;

    // The closure captures this log by pointer, so the log must outlive every shell that uses it.
    // Each test declares the log before the shell, and locals are destroyed in reverse order, so
    // the shell goes first.
    SectionBuilder builder()
    {
        return [this](AppSection section, const SectionContext &, QWidget *parent) -> SectionScreen * {
            built.append(section);
            // Returns a LoggedScreen rather than a plain placeholder, so leaving the screen is
            // recorded too.
            return new LoggedScreen(*this, section, parent);
        };
    }

    class LoggedScreen : public SectionPlaceholder {
    public:
        LoggedScreen(ScreenLog &log, AppSection section, QWidget *parent)
            : SectionPlaceholder(section, parent),
              m_log(log)
        {
        }
        // Each time the shell tells this screen it is going away, the section is appended to
        // `left`, which is what the tests compare.
        void aboutToLeave() override { m_log.left.append(section()); }

    private:
        ScreenLog &m_log;
    };
};

// Used by every test that doesn't vary the window size.
const QSize windowSize{1060, 720};

// The sidebar background blended by its alpha over the window background. This is the colour
// expected wherever a row paints nothing of its own.
QColor sidebarColour()
{
    return over(AppPalette::sidebarBackground, Semantic::windowBackground);
}

} // namespace

class TestScreensShell : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void aFreshShellShowsTheDashboardSelected()
    {
        ScreensRig rig;
        rig.signIn();
        MainAppShell shell(rig.controller, rig.auth, &rig.updates);
        // Keeps the grab for the pixel samples below. show() resizes the window, waits for it to
        // be exposed and then grabs it.
        const QImage img = show(shell, windowSize);
        saveGrab(img, u"dashboard"_s);
        QCOMPARE(shell.state().selection(), std::optional(AppSection::dashboard));
        QCOMPARE(shell.state().selectedNoteID(), std::nullopt);
        auto *placeholder = qobject_cast<SectionPlaceholder *>(shell.currentScreen());
        QVERIFY(placeholder);
        QCOMPARE(placeholder->section(), AppSection::dashboard);
        QCOMPARE(placeholder->findChild<PageHeader *>()->titleLabel()->text(), u"Dashboard"_s);

        SidebarItem *dashboard = shell.sidebar()->item(AppSection::dashboard);
        QVERIFY(dashboard->isSelected());
        // Rows are 38 px tall, so y = 19 is their vertical middle, the height used by every sample
        // in this test.
        QCOMPARE(dashboard->height(), 38);
        // The row's top-left in shell coordinates. These are also image coordinates, because the
        // grab covers the whole shell at scale factor 1.
        const QPoint origin = dashboard->mapTo(&shell, QPoint());
        // The selection band is composed over the sidebar colour, so each expected colour below
        // stacks two or three layers with over().
        const QColor selected = over(AppPalette::sidebarSelection, sidebarColour());
        // The band's fill right of the title, its 1-px outline, and the tile beneath the glyph.
        TAVI_COMPARE_COLOR(img.pixelColor(origin + QPoint(dashboard->width() - 12, 19)), selected);
        TAVI_COMPARE_COLOR(img.pixelColor(origin + QPoint(dashboard->width() - 1, 19)),
                           over(AppPalette::withAlpha(AppPalette::accent, 0.1), selected));
        TAVI_COMPARE_COLOR(img.pixelColor(origin + dashboard->tileRect().topLeft() + QPoint(4, 14)),
                           over(AppPalette::withAlpha(AppPalette::accent, 0.11), selected));
        // At the same two spots, the other rows must show plain sidebar. This shows that the band
        // and the outline belong only to the selected row.
        for (AppSection other : {AppSection::notes, AppSection::library, AppSection::settings}) {
            SidebarItem *row = shell.sidebar()->item(other);
            QVERIFY(!row->isSelected());
            TAVI_COMPARE_COLOR(img.pixelColor(row->mapTo(&shell, QPoint(row->width() - 12, 19))), sidebarColour());
            TAVI_COMPARE_COLOR(img.pixelColor(row->mapTo(&shell, QPoint(row->width() - 1, 19))), sidebarColour());
        }
    }

    // The smallest window and a wide one. The sidebar must be 216 px in both.
    void theSidebarKeepsItsWidthAtEveryWindowSize_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("the smallest window") << QSize(980, 680);
        QTest::newRow("a wide window") << QSize(1600, 900);
    }

    void theSidebarKeepsItsWidthAtEveryWindowSize()
    {
        QFETCH(QSize, size);
        ScreensRig rig;
        MainAppShell shell(rig.controller, rig.auth, &rig.updates);
        show(shell, size);
        QCOMPARE(shell.sidebar()->width(), 216);
        // The detail area takes the rest less 1 px. For the smallest window that is 980 − 216 − 1
        // = 763.
        QCOMPARE(shell.detailArea()->width(), size.width() - 216 - 1);
    }

    void aClickRightOfTheTitleChoosesTheSectionAndRebuildsItsScreen()
    {
        ScreensRig rig;
        ScreenLog log;
        MainAppShell shell(rig.controller, rig.auth, &rig.updates, log.builder());
        show(shell, windowSize);
        SidebarItem *notes = shell.sidebar()->item(AppSection::notes);
        // The click lands 5 px from the row's right edge, well clear of the title, so it tests
        // that the whole row is the hit target.
        QTest::mouseClick(notes, Qt::LeftButton, {}, QPoint(notes->width() - 5, notes->height() / 2));
        QCOMPARE(shell.state().selection(), std::optional(AppSection::notes));
        QVERIFY(notes->isSelected());
        QVERIFY(!shell.sidebar()->item(AppSection::dashboard)->isSelected());
        // The dashboard was built before any click, so it comes first. The switch adds notes and
        // records dashboard as left.
        QCOMPARE(log.built, (QList<AppSection>{AppSection::dashboard, AppSection::notes}));
        QCOMPARE(log.left, QList<AppSection>{AppSection::dashboard});
        saveGrab(grab(shell), u"notes"_s);

        // With no position given, QTest clicks the widget's centre. Going back must build a new
        // dashboard screen rather than reuse the old one.
        QTest::mouseClick(shell.sidebar()->item(AppSection::dashboard), Qt::LeftButton);
        QCOMPARE(log.built.last(), AppSection::dashboard);
        QCOMPARE(log.left.last(), AppSection::notes);
    }

    void clickingTheCurrentSectionKeepsItsScreen()
    {
        ScreensRig rig;
        ScreenLog log;
        MainAppShell shell(rig.controller, rig.auth, &rig.updates, log.builder());
        show(shell, windowSize);
        SectionScreen *before = shell.currentScreen();
        QTest::mouseClick(shell.sidebar()->item(AppSection::dashboard), Qt::LeftButton);
        // Choosing the current section again must neither rebuild nor notify the screen: the
        // pointer is the same, there is one build and nothing has been left.
        QCOMPARE(shell.currentScreen(), before);
        QCOMPARE(log.built.size(), 1);
        QVERIFY(log.left.isEmpty());
    }

    void withNoSectionChosenNoRowIsSelectedAndTheDetailIsEmpty()
    {
        ScreensRig rig;
        ScreenLog log;
        MainAppShell shell(rig.controller, rig.auth, &rig.updates, log.builder());
        show(shell, windowSize);
        // The selection is cleared on ShellState directly, not through the sidebar. The screen
        // must still be told it is leaving and then dropped.
        shell.state().setSelection(std::nullopt);
        QVERIFY(!shell.currentScreen());
        QCOMPARE(log.left, QList<AppSection>{AppSection::dashboard});
        for (AppSection section : allSections)
            QVERIFY(!shell.sidebar()->item(section)->isSelected());
    }

    void openingANoteSelectsItThenTheNotesSection()
    {
        ScreensRig rig;
        ScreenLog log;
        MainAppShell shell(rig.controller, rig.auth, &rig.updates, log.builder());
        std::optional<QString> noteWhenNotesBuilt;
        // Records the note ID at the moment the selection changes. Expecting note-7 there shows
        // that openNote stores the note before it switches section, so anything reacting to
        // selectionChanged already sees it.
        connect(&shell.state(), &ShellState::selectionChanged, &shell,
                [&] { noteWhenNotesBuilt = shell.state().selectedNoteID(); });
        shell.state().openNote(u"note-7"_s);
        QCOMPARE(shell.state().selection(), std::optional(AppSection::notes));
        QCOMPARE(noteWhenNotesBuilt, std::optional(u"note-7"_s));
        QVERIFY(shell.sidebar()->item(AppSection::notes)->isSelected());
    }

    void theAccountLineShowsTheEmailOrSignedIn_data()
    {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("shown");
        QTest::newRow("an e-mail") << u"ada@example.com"_s << u"ada@example.com"_s;
        // A null QString and an empty one are separate rows, and both must fall back to the
        // generic text.
        QTest::newRow("a session without one") << QString() << u"Signed in"_s;
        QTest::newRow("a session whose e-mail is empty") << u""_s << u"Signed in"_s;
    }

    void theAccountLineShowsTheEmailOrSignedIn()
    {
        QFETCH(QString, email);
        QFETCH(QString, shown);
        ScreensRig rig;
        rig.signIn(email);
        MainAppShell shell(rig.controller, rig.auth, &rig.updates);
        QCOMPARE(shell.sidebar()->accountLine()->text(), shown);
    }

    void theUpdateOfferAppearsWithItsVersion()
    {
        ScreensRig rig;
        rig.signIn();
        MainAppShell shell(rig.controller, rig.auth, &rig.updates);
        show(shell, windowSize);
        UpdateOfferButton *offer = shell.sidebar()->updateOffer();
        // Hidden while the fake offers no version; its optional starts empty.
        QVERIFY(!offer->isVisible());

        rig.updates.offer(u"1.4.2"_s);
        QVERIFY(offer->isVisible());
        QCOMPARE(offer->text(), u"Update available"_s);
        QCOMPARE(offer->detailText(), u"Version 1.4.2 — install now"_s);
        QCOMPARE(offer->toolTip(), u"Download and install Tavi Voviz 1.4.2"_s);
        // The offer must sit at the sidebar's foot, with its bottom edge within 15 px of the
        // sidebar's height.
        QVERIFY(offer->geometry().bottom() >= shell.sidebar()->height() - 13 - 2);
        saveGrab(grab(shell), u"update-offer"_s);
        QTest::mouseClick(offer, Qt::LeftButton);
        // The click asks the updater to check, and the fake counts each call.
        QCOMPARE(rig.updates.checks, 1);

        // Withdrawing the offer must hide the button again.
        rig.updates.offer(std::nullopt);
        QVERIFY(!offer->isVisible());
    }

    void hidingTheWindowLeavesTheScreenAndShowingBuildsItAnew()
    {
        ScreensRig rig;
        ScreenLog log;
        MainAppShell shell(rig.controller, rig.auth, &rig.updates, log.builder());
        show(shell, windowSize);
        // Hiding tears the screen down: it is logged as left and there is no current screen.
        // Showing again builds a second screen, so `built` then holds two entries.
        shell.hide();
        QCOMPARE(log.left, QList<AppSection>{AppSection::dashboard});
        QVERIFY(!shell.currentScreen());
        shell.show();
        QVERIFY(shell.currentScreen());
        QCOMPARE(log.built.size(), 2);
    }

    void theStoreIsPreparedWhenTheShellAppearsAndFollowsTheAccount()
    {
        ScreensRig rig;
        rig.signIn();
        int prepared = 0;
        int cleared = 0;
        // The builder is placeholderSections(). The hooks count how often the store is prepared
        // and cleared.
        MainAppShell shell(rig.controller, rig.auth, &rig.updates, placeholderSections(),
                           AccountStoreHooks{[&] { ++prepared; }, [&] { ++cleared; }});
        // Constructing the shell prepares nothing; the first show does.
        QCOMPARE(prepared, 0);
        show(shell, windowSize);
        QCOMPARE(prepared, 1);

        rig.signIn(u"ada@example.com"_s); // a token refresh: still the same signed-in state
        QCOMPARE(prepared, 1);
        // Signing out clears the store once. Signing back in then prepares it a second time
        // without another clear.
        rig.signOut();
        QCOMPARE(cleared, 1);
        rig.signIn();
        QCOMPARE(prepared, 2);
        QCOMPARE(cleared, 1);
    }

    void quittingLeavesTheScreen()
    {
        ScreensRig rig;
        ScreenLog log;
        MainAppShell shell(rig.controller, rig.auth, &rig.updates, log.builder());
        // Emits the application's aboutToQuit signal by name, as a real quit would. The shell must
        // tell its screen it is leaving even though the shell was never shown.
        QVERIFY(QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit"));
        QCOMPARE(log.left, QList<AppSection>{AppSection::dashboard});
    }
};

// Expands to main(). It fixes the environment before QApplication exists, applies the look after,
// then runs this class's private slots.
TAVI_SCREEN_TEST_MAIN(TestScreensShell)
#include "tst_screens_shell.moc"
