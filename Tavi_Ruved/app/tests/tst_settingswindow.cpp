/*
 * Qt Test cases for the settings window controller. On the first show it builds a window; later
 * shows reuse and recentre that window, and closing it only hides it. Inside, a stacked widget's
 * page follows sign-in and permission state. Given a menu when no tray exists, it adds a bar at
 * the window's foot that opens that menu. Each test builds a WindowRig, whose view factory counts
 * how often it runs, so a count of 1 shows the window was built once.
 */
#include "PlaceholderSettingsViewFactory.h"

#include "Tavi_Ruved/app/SettingsWindowController.h"
#include "Tavi_Ruved/app/TrayFallbackBar.h"
#include "Tavi_Ruved/screens/controls/HeaderButton.h"
#include "Tavi_Ruved/dictation/permissions/PermissionCoordinator.h"
#include "Tavi_Ruved/testsupport/ControllerRig.h"
#include "platform/desktop/fake/FakeAccessibilityTrust.h"
#include "platform/desktop/fake/FakeMicrophoneAccess.h"

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QStackedWidget>
#include <QTest>
#include <QMenu>
#include <QSignalSpy>

using namespace tavi;
using namespace tavi::testing;

class TestSettingsWindow : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Stops the application from quitting when the settings window, its only window, is closed in
    // a test.
    void initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }
    void oneWindowShownCentredEveryTime();
    void closingOnlyHidesIt();
    void thePlaceholderFollowsSignInAndPermissions();
    void withoutATrayTheWindowHoldsTheWholeMenu_data();
    void withoutATrayTheWindowHoldsTheWholeMenu();
};

namespace {

// Members are built in declaration order, so the fakes exist before PermissionCoordinator binds to
// them. The factory lambda runs only when the window is first shown, after the constructor's
// make() call, so what make() prepares is ready by then.
struct WindowRig : ControllerRig {
    desktop::FakeMicrophoneAccess microphone;
    desktop::FakeAccessibilityTrust accessibility;
    PermissionCoordinator permissions{microphone, accessibility};
    PlaceholderSettingsViewFactory screens;
    // Counts factory calls; the tests expect 1 however many times the window is shown.
    int rootViews = 0;
    SettingsWindowController window{[this](QWidget *parent) {
        ++rootViews;
        return screens.createSettingsView(*controller, auth, permissions, parent);
    }};
    WindowRig() { make(); }
    // Valid only after a show: before it, window() returns null, as the first test checks.
    QStackedWidget *root() const { return window.window()->findChild<QStackedWidget *>(); }
};

// Within the few pixels a window frame and integer centres account for.
QPoint screenCentre()
{
    return QGuiApplication::primaryScreen()->availableGeometry().center();
}

} // namespace

// Before a show there is no window. The first show builds a 1060 by 720 window centred on the
// screen. Showing it again after moving it returns the same widget, centred again, with no second
// factory call.
void TestSettingsWindow::oneWindowShownCentredEveryTime()
{
    WindowRig rig;
    QVERIFY(!rig.window.window());
    rig.window.show();
    QWidget *window = rig.window.window();
    QVERIFY(window);
    QVERIFY(window->isVisible());
    QCOMPARE(window->windowTitle(), u"Tavi Voviz"_s);
    QCOMPARE(window->size(), QSize(1060, 720));
    // Allows 4 pixels in total, so a centre off by 2 horizontally and 2 vertically still passes.
    QVERIFY((window->frameGeometry().center() - screenCentre()).manhattanLength() <= 4);

    // Moves the window far from the centre so the next show has to recentre it.
    window->move(5, 5);
    rig.window.show();
    QCOMPARE(rig.window.window(), window);
    QCOMPARE(rig.rootViews, 1);
    QVERIFY((window->frameGeometry().center() - screenCentre()).manhattanLength() <= 4);
}

void TestSettingsWindow::closingOnlyHidesIt()
{
    WindowRig rig;
    rig.window.show();
    // QPointer turns null if the widget is deleted, so the later QVERIFY(window) shows that close
    // only hid it.
    QPointer<QWidget> window = rig.window.window();
    QVERIFY(window->close());
    // Lets events queued by the close run before the checks.
    QCoreApplication::processEvents();
    QVERIFY(window);
    QVERIFY(!window->isVisible());
    // Moved away so the check below shows that reopening recentres it.
    window->move(0, 0);
    rig.window.show();
    QCOMPARE(rig.window.window(), window.data());
    QVERIFY(window->isVisible());
    QVERIFY((window->frameGeometry().center() - screenCentre()).manhattanLength() <= 4);
    QCOMPARE(rig.rootViews, 1);
}

void TestSettingsWindow::thePlaceholderFollowsSignInAndPermissions()
{
    WindowRig rig;
    // Denies the microphone before the first show so permissions block the shell page even after
    // sign-in.
    rig.microphone.setGranted(false);
    rig.window.show();
    QStackedWidget *root = rig.root();
    QVERIFY(root);
    // Appearing asks for the session and looks at the permissions, as the screens do.
    QCOMPARE(rig.auth.restoreSessionCount(), 1);
    QVERIFY(rig.permissions.isPolling());
    QCOMPARE(root->currentWidget()->objectName(), PlaceholderSettingsViewFactory::signInPageName);

    rig.signInQuietly();
    QCOMPARE(root->currentWidget()->objectName(), PlaceholderSettingsViewFactory::permissionsPageName);

    rig.microphone.setGranted(true);
    // Granting on the fake and then refreshing the coordinator moves the page on to the shell.
    rig.permissions.refreshPermissions();
    QCOMPARE(root->currentWidget()->objectName(), PlaceholderSettingsViewFactory::shellPageName);

    // Signing out from the shell goes straight back to the sign-in page.
    rig.auth.signOut();
    QCOMPARE(root->currentWidget()->objectName(), PlaceholderSettingsViewFactory::signInPageName);
}

// Runs the tray-fallback test twice: with the menu given before the window exists, and after it is
// up.
void TestSettingsWindow::withoutATrayTheWindowHoldsTheWholeMenu_data()
{
    QTest::addColumn<bool>("beforeTheWindowExists");
    QTest::newRow("set before the first show") << true;
    QTest::newRow("set once the window is up") << false;
}

void TestSettingsWindow::withoutATrayTheWindowHoldsTheWholeMenu()
{
    QFETCH(bool, beforeTheWindowExists);
    WindowRig rig;
    QMenu menu;
    QAction *start = menu.addAction(u"Start Dictation"_s);
    menu.addSeparator();
    QAction *settings = menu.addAction(u"Settings..."_s);
    settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    menu.addAction(u"Enable Accessibility..."_s);
    menu.addAction(u"Enable Microphone..."_s);
    menu.addSeparator();
    menu.addAction(u"Check for Updates..."_s);
    menu.addSeparator();
    QAction *quit = menu.addAction(u"Quit Tavi Voviz"_s);
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    int quits = 0;
    connect(quit, &QAction::triggered, this, [&quits] { ++quits; });
    if (beforeTheWindowExists)
        rig.window.setTrayFallback(&menu);
    rig.window.show();
    if (!beforeTheWindowExists)
        rig.window.setTrayFallback(&menu);
    // A second call with the same menu is made in both rows; the single bar found below shows that
    // repeat calls add nothing.
    rig.window.setTrayFallback(&menu);

    const QList<TrayFallbackBar *> bars = rig.window.window()->findChildren<TrayFallbackBar *>();
    QCOMPARE(bars.size(), 1);
    TrayFallbackBar *bar = bars.first();
    QVERIFY(bar->isVisible());
    // The bar is the window's foot, under the screens.
    QCOMPARE(bar->geometry().bottom(), rig.window.window()->rect().bottom());
    QCOMPARE(bar->menuButton()->symbol(), u"waveform"_s);

    QSignalSpy opened(&menu, &QMenu::aboutToShow);
    // Clicking the bar's button must open the very menu passed in, shown by one aboutToShow.
    QTest::mouseClick(bar->menuButton(), Qt::LeftButton);
    QCOMPARE(opened.size(), 1);
    QVERIFY(menu.isVisible());
    // Above the button, which sits at the bottom of the window.
    QVERIFY(menu.geometry().bottom() < bar->menuButton()->mapToGlobal(QPoint(0, 0)).y());
    QStringList titles;
    for (QAction *action : menu.actions()) {
        if (!action->isSeparator())
            titles.append(action->text());
    }
    QCOMPARE(titles, (QStringList{u"Start Dictation"_s, u"Settings..."_s, u"Enable Accessibility..."_s,
                                  u"Enable Microphone..."_s, u"Check for Updates..."_s, u"Quit Tavi Voviz"_s}));
    menu.hide();

    // The entries keep their shortcuts in the window.
    QVERIFY(rig.window.window()->actions().contains(start));
    QVERIFY(rig.window.window()->actions().contains(settings));
    QWidget *window = rig.window.window();
    window->activateWindow();
    // Shortcuts on the window's actions fire only once it is active, so the Ctrl+Q click waits for
    // activation.
    QVERIFY(QTest::qWaitForWindowActive(window));
    QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
    QCOMPARE(quits, 1);
}

QTEST_MAIN(TestSettingsWindow)
#include "tst_settingswindow.moc"
