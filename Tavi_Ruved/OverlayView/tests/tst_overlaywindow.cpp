/*
 * Runs OverlayWindowController against a live X server, using its own xcb connection to read what
 * the server holds. The tests check that the panel is created once and reused, and that it has
 * no-focus, frameless, stay-on-top and override-redirect settings. They also check that it sits at
 * panelOrigin of the primary screen, leaves the input focus where it was, and takes clicks only on
 * its surface. A fake shaping object then checks that the paint mask cuts the margin away only
 * without a compositor, while the input region leaves the margin out either way.
 */
#include "Tavi_Ruved/OverlayView/OverlayView.h"
#include "Tavi_Ruved/OverlayView/OverlayWindowController.h"
#include "Tavi_Ruved/testsupport/ControllerRig.h"
#include "platform/desktop/fake/FakeWindowShaping.h"
#include "platform/desktop/x11/X11WindowShaping.h"

#include <QGuiApplication>
#include <QRegion>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <cstdlib>

using namespace tavi;
using namespace tavi::testing;

class TestOverlayWindow : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void onePanelPlacedAboveTheBottom();
    void showingKeepsTheFocusWhereItWas();
    void clicksOutsideTheSurfacePassThrough();
    void theMarginIsCutAwayOnlyWithoutACompositor_data();
    void theMarginIsCutAwayOnlyWithoutACompositor();

private:
    xcb_window_t inputFocus() const;

    xcb_connection_t *m_x = nullptr;
    desktop::X11WindowShaping m_shaping;
};

void TestOverlayWindow::initTestCase()
{
    // A null display name makes xcb use the DISPLAY environment variable; this connection is
    // separate from Qt's own.
    m_x = xcb_connect(nullptr, nullptr);
    // A failure in initTestCase stops every test in the class.
    QVERIFY(m_x && !xcb_connection_has_error(m_x));
}

void TestOverlayWindow::cleanupTestCase()
{
    if (m_x)
        xcb_disconnect(m_x);
}

xcb_window_t TestOverlayWindow::inputFocus() const
{
    // With a null error pointer a failed request simply returns a null reply, which is reported
    // here as window 0.
    xcb_get_input_focus_reply_t *reply = xcb_get_input_focus_reply(m_x, xcb_get_input_focus(m_x), nullptr);
    const xcb_window_t focus = reply ? reply->focus : 0;
    // xcb replies are allocated with malloc and owned by the caller; freeing a null pointer does
    // nothing.
    std::free(reply);
    return focus;
}

void TestOverlayWindow::onePanelPlacedAboveTheBottom()
{
    ControllerRig rig;
    rig.make();
    int made = 0;
    // The factory counts its calls, so the test can prove the view is built only once.
    OverlayWindowController overlay(m_shaping, [&] {
        ++made;
        return new OverlayView(*rig.controller, OverlayView::Motion::instant);
    });
    overlay.hide(); // before the first show: nothing to hide
    QVERIFY(!overlay.panel());
    overlay.show();
    // A second show must reuse the panel, leaving made at 1.
    overlay.show();
    QCOMPARE(made, 1);
    QWidget *panel = overlay.panel();
    QVERIFY(panel->isVisible());
    const Qt::WindowFlags flags = panel->windowFlags();
    QVERIFY(flags.testFlag(Qt::WindowDoesNotAcceptFocus));
    QVERIFY(flags.testFlag(Qt::FramelessWindowHint));
    QVERIFY(flags.testFlag(Qt::WindowStaysOnTopHint));
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // QTRY allows the geometry to settle after show before it is compared.
    QTRY_COMPARE(panel->geometry(), QRect(OverlayWindowController::panelOrigin(available), QSize(152, 60)));

    xcb_get_window_attributes_reply_t *attributes = xcb_get_window_attributes_reply(
        m_x, xcb_get_window_attributes(m_x, static_cast<xcb_window_t>(panel->winId())), nullptr);
    QVERIFY(attributes);
    // Unmanaged: on every workspace, out of window cycling, never given the focus.
    QVERIFY(attributes->override_redirect);
    std::free(attributes);

    overlay.hide();
    QVERIFY(!panel->isVisible());
    // Showing again after a hide brings back the same widget without calling the factory.
    overlay.show();
    QCOMPARE(overlay.panel(), panel);
    QCOMPARE(made, 1);
}

void TestOverlayWindow::showingKeepsTheFocusWhereItWas()
{
    QWidget editor;
    editor.setWindowTitle(u"the text being dictated into"_s);
    editor.resize(300, 200);
    editor.show();
    editor.activateWindow();
    // The editor must be active, and the server must report it as the focus, for the later
    // comparison to mean anything.
    QVERIFY(QTest::qWaitForWindowActive(&editor));
    const xcb_window_t focused = inputFocus();
    QCOMPARE(focused, static_cast<xcb_window_t>(editor.winId()));

    ControllerRig rig;
    rig.make();
    OverlayWindowController overlay(m_shaping,
                                    [&] { return new OverlayView(*rig.controller, OverlayView::Motion::instant); });
    overlay.show();
    QVERIFY(QTest::qWaitForWindowExposed(overlay.panel()));
    rig.controller->setPhase(DictationPhase::recording());
    overlay.show();
    // Pending events run first, so any focus change would already have happened before the check.
    QCoreApplication::processEvents();
    QCOMPARE(inputFocus(), focused);
    QVERIFY(editor.isActiveWindow());
}

void TestOverlayWindow::clicksOutsideTheSurfacePassThrough()
{
    ControllerRig rig;
    rig.make();
    OverlayWindowController overlay(m_shaping,
                                    [&] { return new OverlayView(*rig.controller, OverlayView::Motion::instant); });
    overlay.show();
    QVERIFY(QTest::qWaitForWindowExposed(overlay.panel()));
    const auto window = static_cast<xcb_window_t>(overlay.panel()->winId());
    xcb_shape_get_rectangles_reply_t *reply =
        xcb_shape_get_rectangles_reply(m_x, xcb_shape_get_rectangles(m_x, window, XCB_SHAPE_SK_INPUT), nullptr);
    QVERIFY(reply);
    QRegion input;
    const xcb_rectangle_t *rectangles = xcb_shape_get_rectangles_rectangles(reply);
    for (int i = 0; i < xcb_shape_get_rectangles_rectangles_length(reply); ++i)
        input += QRect(rectangles[i].x, rectangles[i].y, rectangles[i].width, rectangles[i].height);
    std::free(reply);

    QVERIFY(input.contains(QPoint(76, 30)));  // the middle of the surface
    QVERIFY(input.contains(QPoint(130, 30))); // where the cancel button sits
    QVERIFY(!input.contains(QPoint(2, 2)));   // the margin around it
    QVERIFY(!input.contains(QPoint(150, 58)));
    QVERIFY(!input.contains(QPoint(11, 11))); // outside the rounded corner

    // This display has no compositor: the panel is cut to its surface rather than
    // showing a black margin.
    QVERIFY(!m_shaping.hasCompositor());
    QVERIFY(overlay.panel()->mask().contains(QPoint(76, 30)));
    QVERIFY(!overlay.panel()->mask().contains(QPoint(2, 2)));
}

void TestOverlayWindow::theMarginIsCutAwayOnlyWithoutACompositor_data()
{
    QTest::addColumn<bool>("compositor");
    QTest::newRow("with a compositor the margin stays, for the soft shadow") << true;
    QTest::newRow("without one the panel is cut to its surface") << false;
}

void TestOverlayWindow::theMarginIsCutAwayOnlyWithoutACompositor()
{
    QFETCH(bool, compositor);
    // The fake reports the given compositor flag and records the window and input region the
    // controller passes to it.
    desktop::FakeWindowShaping display(compositor);
    ControllerRig rig;
    rig.make();
    OverlayWindowController overlay(display,
                                    [&] { return new OverlayView(*rig.controller, OverlayView::Motion::instant); });
    overlay.show();
    QVERIFY(QTest::qWaitForWindowExposed(overlay.panel()));

    const QRegion mask = overlay.panel()->mask();
    if (compositor) {
        // An empty mask means the whole panel is drawn, margin included.
        QVERIFY(mask.isEmpty());
    } else {
        QVERIFY(mask.contains(QPoint(76, 30)));
        QVERIFY(!mask.contains(QPoint(2, 2)));
    }
    // Clicks pass the margin either way.
    QCOMPARE(display.shapedWindow(), overlay.panel()->windowHandle());
    QVERIFY(display.inputRegion().contains(QPoint(76, 30)));
    QVERIFY(!display.inputRegion().contains(QPoint(2, 2)));
}

QTEST_MAIN(TestOverlayWindow)
#include "tst_overlaywindow.moc"
