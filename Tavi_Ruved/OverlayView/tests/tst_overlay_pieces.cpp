/*
 * Checks the overlay's drawing and motion helpers, mostly through Qt Test data tables. It covers
 * bar heights, the glow's strength and painted extent, the progress fill and its percentage text,
 * how processing progress steps and caps per phase, spring settling, and where the panel sits on a
 * screen's free area. Painting checks draw into a transparent QImage and read the alpha back pixel
 * by pixel.
 */
#include "Tavi_Ruved/OverlayView/DictationProgressSurface.h"
#include "Tavi_Ruved/OverlayView/OverlayStyle.h"
#include "Tavi_Ruved/OverlayView/OverlayWindowController.h"
#include "Tavi_Ruved/OverlayView/ProcessingProgress.h"
#include "Tavi_Ruved/OverlayView/RecordingGlow.h"
#include "Tavi_Ruved/OverlayView/RuvedMark.h"
#include "Tavi_Ruved/OverlayView/Spring.h"

#include <QImage>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>

#include <cmath>
#include <limits>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using namespace tavi;

using Heights = QList<qreal>;

class TestOverlayPieces : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void barHeights_data();
    void barHeights();
    void glowFollowsTheLevel_data();
    void glowFollowsTheLevel();
    void fillAndPercentage_data();
    void fillAndPercentage();
    void progressStepsAndCaps_data();
    void progressStepsAndCaps();
    void progressRunsToEachPhasesCap();
    void aPhaseChangeStopsTheRunAtOnce();
    void theSpringSettlesOnItsTarget();
    void thePanelSitsAboveTheBottomOfTheFreeArea_data();
    void thePanelSitsAboveTheBottomOfTheFreeArea();
};

void TestOverlayPieces::barHeights_data()
{
    QTest::addColumn<float>("level");
    QTest::addColumn<QList<float>>("bands");
    QTest::addColumn<Heights>("expected");
    // Thirteen bars at the 4 px floor, matching RuvedMark's default barCount; the rows below
    // change copies of this list.
    const Heights silent(13, 4);
    QTest::newRow("silence draws every bar at 4") << 0.0f << QList<float>(6, 0) << silent;
    Heights loud = silent;
    loud[6] = 25;
    QTest::newRow("a full level raises only the centre bar") << 1.0f << QList<float>(6, 0) << loud;
    Heights neighbours = silent;
    neighbours[5] = neighbours[7] = 25;
    // Band 0 feeds the bars at 5 and 7, one on each side of the centre.
    QTest::newRow("the first band raises both neighbours of the centre")
        << 0.0f << QList<float>{1, 0, 0, 0, 0, 0} << neighbours;
    QTest::newRow("missing bands are silent") << 0.0f << QList<float>() << silent;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Heights clamped = silent;
    clamped[0] = clamped[12] = 25;
    // The NaN level leaves the centre silent. Band 0's -1 and band 1's NaN become 0, while band
    // 5's 7 clamps to 1 and raises the outermost bars, 0 and 12.
    QTest::newRow("NaN and negatives are silent, overflow is full")
        << nan << QList<float>{-1, nan, 0, 0, 0, 7} << clamped;
    Heights half = silent;
    // 0.5^0.88 × 21 + 4 ≈ 15.41, above the 14.5 a straight line would give.
    half[6] = 15.41;
    QTest::newRow("a half level follows the curve, above the middle height") << 0.5f << QList<float>(6, 0) << half;
}

void TestOverlayPieces::barHeights()
{
    QFETCH(float, level);
    QFETCH(QList<float>, bands);
    QFETCH(Heights, expected);
    // Aggregate initialisation sets only level and frequencyBands; barCount, barWidth and
    // barSpacing keep their defaults.
    const RuvedMark mark{level, bands};
    // A hundredth of a logical pixel is below what any screen shows.
    for (int i = 0; i < mark.barCount; ++i)
        QVERIFY2(std::abs(mark.barHeight(i) - expected.at(i)) < 0.01,
                 qPrintable(u"bar %1 is %2"_s.arg(i).arg(mark.barHeight(i))));
    // 13 × 2 + 12 × 2.
    QCOMPARE(mark.rowWidth(), 50.0);
}

void TestOverlayPieces::glowFollowsTheLevel_data()
{
    QTest::addColumn<float>("level");
    QTest::addColumn<qreal>("opacity");
    QTest::addColumn<qreal>("scale");
    QTest::newRow("silence") << 0.0f << 0.09 << 0.78;
    // At strength 1, opacity is 0.09 + 0.13 and scale is 0.78 + 0.28.
    QTest::newRow("full strength from 1/2.2") << float(1 / 2.2) << 0.22 << 1.06;
    QTest::newRow("louder stays at full strength") << 1.0f << 0.22 << 1.06;
}

void TestOverlayPieces::glowFollowsTheLevel()
{
    QFETCH(float, level);
    QFETCH(qreal, opacity);
    QFETCH(qreal, scale);
    const qreal a = RecordingGlow::strength(level);
    QVERIFY(std::abs(RecordingGlow::opacity(a) - opacity) < 1e-6);
    QVERIFY(std::abs(RecordingGlow::scale(a) - scale) < 1e-6);

    // The glow painted on the panel as the view paints it, over the surface.
    QImage panel(OverlayWindowController::kPanelWidth, OverlayWindowController::kPanelHeight,
                 QImage::Format_ARGB32_Premultiplied);
    panel.fill(Qt::transparent);
    // The surface is rounded to whole pixels so the spill check below can test integer points.
    const QRect surface = OverlayStyle::surfaceRect().toRect();
    {
        QPainter painter(&panel);
        painter.setRenderHint(QPainter::Antialiasing);
        RecordingGlow::paint(painter, OverlayStyle::surfaceRect(), a);
    }
    const auto light = [&panel](int x, int y) { return panel.pixelColor(x, y).alpha(); };
    // None of it spills past the surface into the panel's margin.
    for (int y = 0; y < panel.height(); ++y) {
        for (int x = 0; x < panel.width(); ++x) {
            if (!surface.contains(x, y))
                QVERIFY2(light(x, y) == 0, qPrintable(u"light at %1,%2"_s.arg(x).arg(y)));
        }
    }
    // It lies behind the mark, which stands in the middle of the surface's left part
    // while listening, and falls from the upper left to nothing at the lower right.
    QVERIFY(light(61, 30) > 0);
    // Light falls off from the gradient's centre, so the upper left must be brighter than the
    // point behind the mark.
    QVERIFY(light(surface.left() + 4, surface.top() + 4) > light(61, 30));
    // The lower right lies past the last stop, where alpha has reached 0.
    QCOMPARE(light(surface.right() - 4, surface.bottom() - 4), 0);
}

void TestOverlayPieces::fillAndPercentage_data()
{
    QTest::addColumn<double>("progress");
    QTest::addColumn<qreal>("fill");
    QTest::addColumn<QString>("text");
    // Fill is progress × 132 with a 12 px floor. 0.035 gives 4.62, which is raised to 12; 0.55
    // gives 72.6 and 0.99 gives 130.68.
    QTest::newRow("nothing still shows 12 px") << 0.0 << 12.0 << u"0%"_s;
    QTest::newRow("the start value") << 0.035 << 12.0 << u"3%"_s;
    QTest::newRow("the transcription cap") << 0.55 << 72.6 << u"55%"_s;
    QTest::newRow("the last cap never shows 100") << 0.99 << 130.68 << u"99%"_s;
    QTest::newRow("everything fills the width") << 1.0 << 132.0 << u"100%"_s;
}

void TestOverlayPieces::fillAndPercentage()
{
    QFETCH(double, progress);
    QFETCH(qreal, fill);
    QFETCH(QString, text);
    QVERIFY(std::abs(DictationProgressSurface{progress}.fillWidth(132) - fill) < 1e-9);
    QCOMPARE(ProcessingPercentage{progress}.text(), text);
}

void TestOverlayPieces::progressStepsAndCaps_data()
{
    QTest::addColumn<DictationPhase>("phase");
    QTest::addColumn<double>("cap");
    QTest::newRow("transcribing") << DictationPhase::transcribing() << 0.55;
    QTest::newRow("cleaning") << DictationPhase::cleaning() << 0.92;
    QTest::newRow("inserting") << DictationPhase::inserting() << 0.99;
}

void TestOverlayPieces::progressStepsAndCaps()
{
    QFETCH(DictationPhase, phase);
    QFETCH(double, cap);
    QCOMPARE(ProcessingProgress::cap(phase), std::optional(cap));
    // Steps are 0.03 below 0.9 and 0.0025 from 0.9 up, and the next check shows a step never
    // passes the cap.
    QVERIFY(std::abs(ProcessingProgress::nextValue(0.5, 1) - 0.53) < 1e-12);
    QVERIFY(std::abs(ProcessingProgress::nextValue(0.9, 1) - 0.9025) < 1e-12);
    QCOMPARE(ProcessingProgress::nextValue(cap - 0.001, cap), cap);
    QCOMPARE(ProcessingProgress::cap(DictationPhase::recording()), std::nullopt);
    QCOMPARE(ProcessingProgress::cap(DictationPhase::success(u"x"_s)), std::nullopt);
}

void TestOverlayPieces::progressRunsToEachPhasesCap()
{
    // The short duration lets each run reach its cap within QTRY's timeout.
    ProcessingProgress progress(1ms);
    QList<double> values;
    connect(&progress, &ProcessingProgress::valueChanged, this, [&values](double v) { values.append(v); });
    progress.phaseChanged(DictationPhase::transcribing());
    QTRY_VERIFY(!progress.isRunning());
    QCOMPARE(progress.value(), 0.55);

    values.clear();
    progress.phaseChanged(DictationPhase::cleaning());
    QTRY_VERIFY(!progress.isRunning());
    QCOMPARE(progress.value(), 0.92);
    // The cleaning run starts from the transcription cap, so each recorded value is checked as a
    // step from the one before. The value that lands on the cap may be a shorter step, so it is
    // not checked.
    double previous = 0.55;
    for (const double v : values) {
        const double step = v - previous;
        if (v < 0.92)
            QVERIFY2(std::abs(step - (previous < 0.9 ? 0.03 : 0.0025)) < 1e-9, qPrintable(QString::number(v)));
        previous = v;
    }

    progress.phaseChanged(DictationPhase::success(QString()));
    // Success has no cap, so the value stays where cleaning left it.
    QCOMPARE(progress.value(), 0.92);
    // A new dictation starts the bar over.
    progress.phaseChanged(DictationPhase::transcribing());
    QCOMPARE(progress.value(), ProcessingProgress::kStart);
}

void TestOverlayPieces::aPhaseChangeStopsTheRunAtOnce()
{
    ProcessingProgress progress(1h);
    progress.phaseChanged(DictationPhase::transcribing());
    QVERIFY(progress.isRunning());
    progress.phaseChanged(DictationPhase::failed(u"x"_s));
    QVERIFY(!progress.isRunning());
    // Failure stops the run at once and puts the value back at kStart.
    QCOMPARE(progress.value(), ProcessingProgress::kStart);
}

void TestOverlayPieces::theSpringSettlesOnItsTarget()
{
    Spring spring(0.42, 0.86, 0);
    spring.setTarget(24);
    qreal peak = 0;
    int frames = 0;
    // One step per frame at 60 frames a second; the 600-frame guard ends the loop if the spring
    // never settles.
    while (spring.step(1.0 / 60) && frames < 600) {
        peak = std::max(peak, spring.value());
        ++frames;
    }
    // Exact equality holds because step() snaps onto the target once it is settled.
    QCOMPARE(spring.value(), 24.0);
    // Slightly under-damped: it overshoots a little, then rests within about half a second.
    QVERIFY(peak > 24 && peak < 25);
    QVERIFY(frames < 90);
}

void TestOverlayPieces::thePanelSitsAboveTheBottomOfTheFreeArea_data()
{
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QPoint>("origin");
    // A 900-high screen with 70 px reserved at the bottom (a panel).
    QTest::newRow("a bottom panel") << QRect(0, 0, 1440, 830) << QPoint(644, 712);
    QTest::newRow("the fallback screen") << OverlayWindowController::kFallbackScreen << QPoint(644, 782);
    // x includes the screen's left edge: 1920 + (1280 − 152)/2 = 2484, and 1024 − 118 = 906.
    QTest::newRow("a second screen to the right") << QRect(1920, 0, 1280, 1024) << QPoint(2484, 906);
}

void TestOverlayPieces::thePanelSitsAboveTheBottomOfTheFreeArea()
{
    QFETCH(QRect, available);
    QFETCH(QPoint, origin);
    QCOMPARE(OverlayWindowController::panelOrigin(available), origin);
}

QTEST_MAIN(TestOverlayPieces)
#include "tst_overlay_pieces.moc"
