/*
 * Widget tests for OverlayView, built on a ControllerRig. Each test sets a phase on the rig's
 * controller, then grabs the view or works its cancel button. They check the surface colours and
 * the white content, the button's presence and accessible name, what a cancel click tears down,
 * how long failure text is fitted, and that animated springs settle the button slot. Grabs are
 * saved as PNG files for a person to inspect.
 */
#include "Tavi_Ruved/OverlayView/OverlayView.h"
#include "Tavi_Ruved/testsupport/ControllerRig.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QCoreApplication>
#include <QDir>
#include <QFontMetricsF>
#include <QImage>
#include <QTest>

using namespace tavi;
using namespace tavi::testing;

class TestOverlayView : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void eachPhaseDrawsItsSurface_data();
    void eachPhaseDrawsItsSurface();
    void theCancelButtonExistsOnlyWhileListening();
    void cancellingTearsTheRecordingDown();
    void aLongFailureShrinksThenIsCut();
    void springsBringTheButtonInAndOut();
};

namespace {

// make() runs before the view is built, because the view takes the controller by reference.
struct OverlayRig : ControllerRig {
    std::unique_ptr<OverlayView> view;
    // Instant motion by default, so a phase change is fully drawn without waiting on springs.
    explicit OverlayRig(OverlayView::Motion motion = OverlayView::Motion::instant)
    {
        make();
        view = std::make_unique<OverlayView>(*controller, motion);
    }
};

// The saved pictures land beside the test program, for a person to look at.
void saveArtifact(const QImage &image, const QString &name)
{
    QDir dir(QCoreApplication::applicationDirPath());
    // Creates the subfolder if needed; a failed save is not checked.
    dir.mkpath(u"overlay-grabs"_s);
    image.save(dir.filePath(u"overlay-grabs/"_s + name + u".png"_s));
}

// Compares red, green and blue only, each within the tolerance; alpha is ignored.
bool near(QColor actual, QColor expected, int tolerance = 12)
{
    return std::abs(actual.red() - expected.red()) <= tolerance &&
           std::abs(actual.green() - expected.green()) <= tolerance &&
           std::abs(actual.blue() - expected.blue()) <= tolerance;
}

QString describe(QColor c)
{
    return u"(%1, %2, %3, %4)"_s.arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

} // namespace

void TestOverlayView::eachPhaseDrawsItsSurface_data()
{
    QTest::addColumn<DictationPhase>("phase");
    QTest::addColumn<QPoint>("sample");
    QTest::addColumn<QColor>("surface");
    QTest::addColumn<qreal>("slot");
    // Sampled low on the left edge, clear of the content and the glow.
    const QPoint edge(12, 40);
    // The slot column is the cancel button's width, which is 24 only while recording.
    QTest::newRow("idle") << DictationPhase::idle() << edge << QColor(108, 92, 241) << 0.0;
    QTest::newRow("recording") << DictationPhase::recording() << edge << QColor(108, 92, 241) << 24.0;
    // The bar's fill is at its 12 px minimum; beyond it the darker back shows.
    QTest::newRow("transcribing, in the fill")
        << DictationPhase::transcribing() << QPoint(16, 40) << QColor(130, 114, 251) << 0.0;
    // (100, 30) lies past the 12 px minimum fill, where the darker back shows.
    QTest::newRow("transcribing, beyond the fill")
        << DictationPhase::transcribing() << QPoint(100, 30) << QColor(99, 86, 208) << 0.0;
    QTest::newRow("success") << DictationPhase::success(u"Saved note"_s) << edge << QColor(20, 168, 107) << 0.0;
    QTest::newRow("failed") << DictationPhase::failed(u"Sign in before dictating."_s) << edge << QColor(233, 135, 44)
                            << 0.0;
}

void TestOverlayView::eachPhaseDrawsItsSurface()
{
    QFETCH(DictationPhase, phase);
    QFETCH(QPoint, sample);
    QFETCH(QColor, surface);
    QFETCH(qreal, slot);
    OverlayRig rig;
    rig.controller->setPhase(phase);
    QCOMPARE(rig.view->buttonSlotWidth(), slot);
    const QImage image = rig.view->grab().toImage();
    // Data tags become file names with spaces turned into dashes, for example
    // "transcribing,-in-the-fill".
    saveArtifact(image, QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-'));
    QCOMPARE(image.size(), QSize(152, 60));

    // Outside the rounded surface only the faint shadow shows.
    QVERIFY2(image.pixelColor(1, 1).alpha() < 40, qPrintable(describe(image.pixelColor(1, 1))));
    const QColor colour = image.pixelColor(sample);
    QVERIFY2(near(colour, surface), qPrintable(describe(colour)));

    // Something white is drawn in the leading area: the symbol, the bars or the text.
    const QRect leading = rig.view->leadingArea().toAlignedRect();
    bool white = false;
    // Both loops stop at the first near-white pixel; the looser tolerance of 20 admits antialiased
    // edges.
    for (int y = leading.top(); y <= leading.bottom() && !white; ++y) {
        for (int x = leading.left(); x <= leading.right() && !white; ++x)
            white = near(image.pixelColor(x, y), Qt::white, 20);
    }
    QVERIFY(white);
}

void TestOverlayView::theCancelButtonExistsOnlyWhileListening()
{
    OverlayRig rig;
    rig.view->show();
    QAbstractButton *button = rig.view->cancelButton();
    QCOMPARE(button->toolTip(), u"Cancel dictation"_s);
    QCOMPARE(button->accessibleName(), u"Cancel dictation"_s);
    QVERIFY(!button->isEnabled());
    QVERIFY(button->isHidden());
    // The idle symbol sits in the middle of the surface.
    QCOMPARE(rig.view->leadingArea().center().x(), 76.0);

    rig.controller->setPhase(DictationPhase::recording());
    QVERIFY(button->isEnabled());
    QVERIFY(!button->isHidden());
    QCOMPARE(button->width(), 24);
    // The name is checked through the accessibility layer as well, and the button must not be
    // reported invisible there.
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(button);
    QVERIFY(accessible);
    QCOMPARE(accessible->text(QAccessible::Name), u"Cancel dictation"_s);
    QVERIFY(!accessible->state().invisible);

    rig.controller->setPhase(DictationPhase::transcribing());
    QVERIFY(!button->isEnabled());
    QVERIFY(button->isHidden());
}

void TestOverlayView::cancellingTearsTheRecordingDown()
{
    OverlayRig rig;
    // Signs in, turns on sounds and muting, starts the recorder and mutes, so a cancel has every
    // piece to undo.
    rig.signInQuietly();
    rig.controller->setInteractionSoundsEnabled(true);
    rig.controller->setMuteWhenDictating(true);
    rig.recorderRuns();
    rig.muter.mute();
    rig.controller->setPhase(DictationPhase::recording());
    rig.overlay.show();
    rig.view->show();

    QAbstractButton *button = rig.view->cancelButton();
    // Clicks the button's centre, in the button's own coordinates.
    QTest::mouseClick(button, Qt::LeftButton, {}, QRect(QPoint(), button->size()).center());

    // One cancel must discard once, release the realtime session, drop the PCM handler, unmute,
    // play one sound, return to idle with the insertion target, and hide the overlay.
    QCOMPARE(rig.recorder.discardCount(), 1);
    QCOMPARE(rig.controller->calls.count(u"releaseRealtimeSession"_s), 1);
    QVERIFY(!rig.recorder.hasPCMHandler());
    QVERIFY(!rig.muter.isMuted());
    QCOMPARE(rig.sounds.played(), QStringList{u"Tink"_s});
    QCOMPARE(rig.controller->phase(), DictationPhase::idle());
    QCOMPARE(rig.controller->target(), DictationTarget::insertion);
    QVERIFY(!rig.overlay.visible);
    // The button is gone with the recording: a second click does nothing.
    QVERIFY(!button->isEnabled());
    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(rig.recorder.discardCount(), 1);
}

void TestOverlayView::aLongFailureShrinksThenIsCut()
{
    const qreal room = 80;
    // A message that fits in 80 px comes back unchanged.
    const OverlayView::FittedText shortText = OverlayView::fitFailureMessage(u"Clipboard empty"_s, room);
    QCOMPARE(shortText.text, u"Clipboard empty"_s);

    const QString message = u"The microphone could not be opened because another program holds it"_s;
    const OverlayView::FittedText fitted = OverlayView::fitFailureMessage(message, room);
    // U+2026 is the horizontal ellipsis, so the text was cut.
    QVERIFY(fitted.text.endsWith(QChar(0x2026)));
    QVERIFY(QFontMetricsF(fitted.font).horizontalAdvance(fitted.text) <= room);
    // A one-character message keeps the full font, so its metrics are the reference.
    QFontMetricsF reference(OverlayView::fitFailureMessage(u"x"_s, room).font);
    // At least 72 % of the full size.
    QVERIFY(QFontMetricsF(fitted.font).height() >= 0.72 * reference.height() - 0.5);

    OverlayRig rig;
    rig.controller->setPhase(DictationPhase::failed(message));
    saveArtifact(rig.view->grab().toImage(), u"failed-long"_s);
    // The empty message is only saved as a picture; nothing about it is asserted.
    rig.controller->setPhase(DictationPhase::failed(QString()));
    saveArtifact(rig.view->grab().toImage(), u"failed-empty"_s);
}

void TestOverlayView::springsBringTheButtonInAndOut()
{
    OverlayRig rig(OverlayView::Motion::animated);
    rig.view->show();
    rig.controller->setPhase(DictationPhase::recording());
    // Right after the phase change the springs are moving, and QTRY waits until they rest.
    QVERIFY(rig.view->isAnimating());
    QTRY_VERIFY(!rig.view->isAnimating());
    QCOMPARE(rig.view->buttonSlotWidth(), 24.0);
    rig.controller->setPhase(DictationPhase::transcribing());
    QTRY_VERIFY(!rig.view->isAnimating());
    QCOMPARE(rig.view->buttonSlotWidth(), 0.0);
    // Once the slot has closed to 0, the button is hidden as well.
    QVERIFY(rig.view->cancelButton()->isHidden());
}

QTEST_MAIN(TestOverlayView)
#include "tst_overlayview.moc"
