#include "Tavi_Ruved/app/PlaceholderSettingsViewFactory.h"
#include "Tavi_Ruved/app/SettingsWindowController.h"
#include "Tavi_Ruved/dictation/permissions/PermissionCoordinator.h"
#include "Tavi_Ruved/dictation/tests/ControllerRig.h"
#include "platform/desktop/fake/FakeAccessibilityTrust.h"
#include "platform/desktop/fake/FakeMicrophoneAccess.h"

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>

using namespace tavi;
using namespace tavi::testing;

class TestSettingsWindow : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }
    void oneWindowShownCentredEveryTime();
    void closingOnlyHidesIt();
    void thePlaceholderFollowsSignInAndPermissions();
    void withoutATrayTheWindowOffersStartAndQuit_data();
    void withoutATrayTheWindowOffersStartAndQuit();
};

namespace {

struct WindowRig : ControllerRig {
    desktop::FakeMicrophoneAccess microphone;
    desktop::FakeAccessibilityTrust accessibility;
    PermissionCoordinator permissions{microphone, accessibility};
    PlaceholderSettingsViewFactory screens;
    int rootViews = 0;
    SettingsWindowController window{[this](QWidget *parent) {
        ++rootViews;
        return screens.createSettingsView(*controller, auth, permissions, parent);
    }};
    WindowRig() { make(); }
    QStackedWidget *root() const { return window.window()->findChild<QStackedWidget *>(); }
};

// Within the few pixels a window frame and integer centres account for.
QPoint screenCentre()
{
    return QGuiApplication::primaryScreen()->availableGeometry().center();
}

} // namespace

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
    QVERIFY((window->frameGeometry().center() - screenCentre()).manhattanLength() <= 4);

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
    QPointer<QWidget> window = rig.window.window();
    QVERIFY(window->close());
    QCoreApplication::processEvents();
    QVERIFY(window);
    QVERIFY(!window->isVisible());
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
    rig.permissions.refreshPermissions();
    QCOMPARE(root->currentWidget()->objectName(), PlaceholderSettingsViewFactory::shellPageName);

    rig.auth.signOut();
    QCOMPARE(root->currentWidget()->objectName(), PlaceholderSettingsViewFactory::signInPageName);
}

void TestSettingsWindow::withoutATrayTheWindowOffersStartAndQuit_data()
{
    QTest::addColumn<bool>("beforeTheWindowExists");
    QTest::newRow("set before the first show") << true;
    QTest::newRow("set once the window is up") << false;
}

void TestSettingsWindow::withoutATrayTheWindowOffersStartAndQuit()
{
    QFETCH(bool, beforeTheWindowExists);
    WindowRig rig;
    QAction start(u"Start Dictation"_s);
    QAction quit(u"Quit Tavi Voviz"_s);
    int quits = 0;
    connect(&quit, &QAction::triggered, this, [&quits] { ++quits; });
    if (beforeTheWindowExists)
        rig.window.setTrayFallback({&start, &quit});
    rig.window.show();
    if (!beforeTheWindowExists)
        rig.window.setTrayFallback({&start, &quit});
    rig.window.setTrayFallback({});

    QStringList texts;
    QToolButton *quitButton = nullptr;
    const QList<QToolButton *> buttons = rig.window.window()->findChildren<QToolButton *>();
    for (QToolButton *button : buttons) {
        texts.append(button->text());
        if (button->defaultAction() == &quit)
            quitButton = button;
    }
    QCOMPARE(texts, (QStringList{u"Start Dictation"_s, u"Quit Tavi Voviz"_s}));
    // The button follows the menu entry's retitling.
    start.setText(u"Stop Dictation"_s);
    QCOMPARE(buttons.first()->text(), u"Stop Dictation"_s);
    QVERIFY(quitButton);
    quitButton->click();
    QCOMPARE(quits, 1);
}

QTEST_MAIN(TestSettingsWindow)
#include "tst_settingswindow.moc"
