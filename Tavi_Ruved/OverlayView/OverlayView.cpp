/*
 * Draws the overlay panel from the controller's dictation phase, level and bands, and animates
 * between states with springs on a 16 ms frame timer. Controller signals set new targets for the
 * phase transition, button slot, bars and glow. startAnimating then either snaps everything at
 * once (instant motion) or starts the timer. animate steps each spring, the glow and the progress
 * ramp, and stops the timer when nothing moves. paintEvent draws a prebuilt shadow, cross-fades
 * the old and new phase inside the rounded clip, and outlines the surface. Only a change of phase
 * group starts a cross-fade.
 */
#include "Tavi_Ruved/OverlayView/OverlayView.h"

#include "Tavi_Ruved/OverlayView/DictationProgressSurface.h"
#include "Tavi_Ruved/OverlayView/OverlayCancelButton.h"
#include "Tavi_Ruved/OverlayView/OverlayStyle.h"
#include "Tavi_Ruved/OverlayView/RecordingGlow.h"
#include "Tavi_Ruved/OverlayView/RuvedMark.h"
#include "Tavi_Ruved/dictation/AppController.h"

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>

#include <cmath>

using namespace Qt::StringLiterals;

namespace tavi {

namespace {

// Response and damping handed to Spring: the first pair drives the phase transition and the button
// slot, the second the waveform bars.
constexpr qreal kPhaseResponse = 0.42;
constexpr qreal kPhaseDamping = 0.86;
constexpr qreal kBarResponse = 0.065;
constexpr qreal kBarDamping = 0.84;
// The glow eases out over about 70 ms.
constexpr qreal kGlowTimeConstant = 0.07 / 3;
// Height of the strip the waveform bars are drawn in, centred vertically in the leading area.
constexpr qreal kRecordingBarsHeight = 26;
// Halved and truncated, this gives a box-blur radius of 3 in makeShadow.
constexpr qreal kShadowBlur = 7;
constexpr qreal kShadowOffsetY = 3;
// Peak alpha of the shadow: a fully covered pixel becomes 255 × 0.38, truncated to 96.
constexpr qreal kShadowOpacity = 0.38;
constexpr qreal kMessageSize = 10;
// Smallest scale fitFailureMessage shrinks the failure text to, relative to the 10 px message
// size.
constexpr qreal kMinimumMessageScale = 0.72;
constexpr qreal kPercentageSize = 9.5;
constexpr qreal kProcessingGap = 5;
constexpr qreal kResultGap = 6;
// Icon sizes in logical pixels: the idle waveform, and the smaller icon that leads the processing
// and result rows.
constexpr QSizeF kIdleSymbol{17, 14};
constexpr QSizeF kRowSymbol{13, 13};

// The surface as a rounded path in widget coordinates; it serves as the paint clip and as the
// shape the shadow is cast from.
QPainterPath surfacePath()
{
    QPainterPath path;
    path.addRoundedRect(OverlayStyle::surfaceRect(), OverlayStyle::cornerRadius, OverlayStyle::cornerRadius);
    return path;
}

// Three box blurs in a row come close to a Gaussian.
void boxBlurAlpha(QImage &image, int radius)
{
    // Blurs the alpha image in place. Each pass runs a sliding-window sum down every column and
    // then along every row, counting pixels outside the image as 0, so the edges fade toward
    // transparent.
    const int w = image.width();
    const int h = image.height();
    QList<int> line;
    for (int pass = 0; pass < 3; ++pass) {
        for (int horizontal = 0; horizontal < 2; ++horizontal) {
            const int outer = horizontal ? h : w;
            const int inner = horizontal ? w : h;
            // The line is copied out first because results are written back into the image as the
            // window slides, and the sum must keep using unblurred values.
            line.resize(inner);
            for (int o = 0; o < outer; ++o) {
                const auto pixel = [&](int i) -> uchar & {
                    return horizontal ? image.scanLine(o)[i] : image.scanLine(i)[o];
                };
                for (int i = 0; i < inner; ++i)
                    line[i] = pixel(i);
                int sum = 0;
                // Seed the window for index 0 with pixels −radius..radius; those out of range
                // count as 0.
                for (int i = -radius; i <= radius; ++i)
                    sum += (i >= 0 && i < inner) ? line[i] : 0;
                for (int i = 0; i < inner; ++i) {
                    // Each output is the window's mean; with radius 3 a pixel becomes the average
                    // of 7 neighbours.
                    pixel(i) = static_cast<uchar>(sum / (2 * radius + 1));
                    const int add = i + radius + 1;
                    const int remove = i - radius;
                    // Slide the window one step: add the pixel entering at i+radius+1 and drop the
                    // one leaving at i−radius.
                    sum += (add < inner ? line[add] : 0) - (remove >= 0 ? line[remove] : 0);
                }
            }
        }
    }
}

// The scale the new phase's content starts at when it fades in. paintEvent grows it linearly to 1
// with the transition, so recording shows at 96 % at first and 98 % halfway.
qreal entryScale(const DictationPhase &phase)
{
    switch (phase.kind()) {
    case DictationPhase::Kind::recording: return 0.96;
    case DictationPhase::Kind::transcribing:
    case DictationPhase::Kind::cleaning:
    case DictationPhase::Kind::inserting: return 0.97;
    default: return 1;
    }
}

} // namespace

// Phase and previous phase both start at the controller's current phase, and the transition starts
// at 1, so the first paint shows no cross-fade.
OverlayView::OverlayView(AppController &controller, Motion motion, std::chrono::milliseconds progressTick,
                         QWidget *parent)
    : QWidget(parent),
      m_controller(controller),
      m_motion(motion),
      m_progress(progressTick),
      m_phase(controller.phase()),
      m_previousPhase(controller.phase()),
      m_transition(kPhaseResponse, kPhaseDamping, 1),
      m_slot(kPhaseResponse, kPhaseDamping, 0),
      m_cancel(new OverlayCancelButton(this)),
      m_waveform(new QSvgRenderer(u":/icons/waveform.svg"_s, this)),
      m_sparkles(new QSvgRenderer(u":/icons/sparkles.svg"_s, this)),
      m_checkmark(new QSvgRenderer(u":/icons/checkmark-circle.svg"_s, this)),
      m_warning(new QSvgRenderer(u":/icons/exclamation-triangle.svg"_s, this))
{
    // The widget is the surface plus a margin on every side for the shadow: 132 + 2 × 10 = 152
    // wide and 40 + 2 × 10 = 60 high.
    const int width = static_cast<int>(OverlayStyle::surfaceWidth + 2 * OverlayStyle::margin);
    const int height = static_cast<int>(OverlayStyle::surfaceHeight + 2 * OverlayStyle::margin);
    setFixedSize(width, height);
    setAttribute(Qt::WA_TranslucentBackground);
    // The shadow depends only on the fixed size, so it is built once here and never redrawn.
    m_shadow = makeShadow(size());
    for (int i = 0; i < kBarCount; ++i)
        m_bars.append(Spring(kBarResponse, kBarDamping, RuvedMark::minimumBarHeight));

    m_frame.setInterval(kFrameInterval);
    connect(&m_frame, &QTimer::timeout, this, &OverlayView::animate);
    connect(&m_progress, &ProcessingProgress::valueChanged, this, &OverlayView::onProgressChanged);
    connect(&controller, &AppController::phaseChanged, this, &OverlayView::onPhaseChanged);
    connect(&controller, &AppController::levelChanged, this, &OverlayView::onMeterChanged);
    connect(&controller, &AppController::frequencyBandsChanged, this, &OverlayView::onMeterChanged);
    // The status text is read at paint time, so a change only needs a repaint.
    connect(&controller, &AppController::statusTextChanged, this, qOverload<>(&QWidget::update));
    connect(m_cancel, &QAbstractButton::clicked, this, [this] { m_controller.cancelDictation(); });

    // Start in the current state without animating: a 24 px slot and an enabled, visible cancel
    // button only if already recording.
    m_slot.snap(m_phase.isRecording() ? OverlayStyle::buttonSize : 0);
    m_cancel->setEnabled(m_phase.isRecording());
    m_cancel->setVisible(m_phase.isRecording());
    // Starts the progress run at once if the controller is already in a processing phase.
    m_progress.phaseChanged(m_phase);
    // Gives the bars and the glow targets before the first frame.
    onMeterChanged();
    layoutButton();
}

OverlayView::~OverlayView() = default;

QAbstractButton *OverlayView::cancelButton() const
{
    return m_cancel;
}

// Maps each phase kind to the look it is drawn with. The three processing kinds share one group,
// and success and failure share another, so moving within a group does not cross-fade.
OverlayView::Group OverlayView::groupOf(const DictationPhase &phase)
{
    switch (phase.kind()) {
    case DictationPhase::Kind::idle: return Group::idle;
    case DictationPhase::Kind::recording: return Group::recording;
    case DictationPhase::Kind::transcribing:
    case DictationPhase::Kind::cleaning:
    case DictationPhase::Kind::inserting: return Group::processing;
    case DictationPhase::Kind::success:
    case DictationPhase::Kind::failed: return Group::result;
    }
    // Any kind not listed above falls back to the idle look.
    return Group::idle;
}

// Paints the surface shape, shifted 3 px down, into an alpha-only image and blurs it. It then
// tints every pixel with the accent colour at 38 % of the blurred alpha.
QImage OverlayView::makeShadow(QSize size)
{
    QImage alpha(size, QImage::Format_Alpha8);
    alpha.fill(0);
    {
        QPainter painter(&alpha);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillPath(surfacePath().translated(0, kShadowOffsetY), QColor(0, 0, 0, 255));
    }
    boxBlurAlpha(alpha, static_cast<int>(kShadowBlur / 2));
    QImage shadow(size, QImage::Format_ARGB32_Premultiplied);
    shadow.fill(Qt::transparent);
    QColor colour = OverlayStyle::overlayAccent();
    for (int y = 0; y < size.height(); ++y) {
        const uchar *source = alpha.constScanLine(y);
        auto *target = reinterpret_cast<QRgb *>(shadow.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            const int a = static_cast<int>(source[x] * kShadowOpacity);
            // qPremultiply scales RGB by alpha to match the premultiplied format; where a is 0 the
            // pixel stays fully transparent.
            target[x] = qPremultiply(qRgba(colour.red(), colour.green(), colour.blue(), a));
        }
    }
    return shadow;
}

// Only a change of group restarts the cross-fade from 0. Transcribing to cleaning leaves the
// transition where it is, while recording to transcribing fades out the recording look.
void OverlayView::onPhaseChanged(const DictationPhase &phase)
{
    const DictationPhase previous = m_phase;
    m_phase = phase;
    if (groupOf(previous) != groupOf(phase)) {
        // Kept for the fading-out layer that paintEvent draws while the transition is below 1.
        m_previousPhase = previous;
        m_transition.snap(0);
        m_transition.setTarget(1);
    }
    const bool recording = phase.isRecording();
    // The slot heads for 24 while recording and 0 otherwise; layoutButton hides the button once
    // the slot has collapsed.
    m_slot.setTarget(recording ? OverlayStyle::buttonSize : 0);
    // Usable only while listening; it stays in view while it collapses.
    m_cancel->setEnabled(recording);
    if (recording)
        m_cancel->show();
    m_progress.phaseChanged(phase);
    // Screen readers hear "Listening" while recording and the controller's status text otherwise.
    setAccessibleName(recording ? u"Listening"_s : m_controller.statusText());
    startAnimating();
}

// Recomputes every bar height from the current level and bands as a spring target. The glow target
// comes from the level alone.
void OverlayView::onMeterChanged()
{
    const RuvedMark mark{m_controller.level(), m_controller.frequencyBands()};
    for (int i = 0; i < kBarCount; ++i)
        m_bars[i].setTarget(mark.barHeight(i));
    m_glowTarget = RecordingGlow::strength(m_controller.level());
    startAnimating();
}

// Forward moves start a linear ramp from the bar as currently drawn. animate reads the target
// value afresh each frame, so a ramp restarted midway carries on from where the bar is.
void OverlayView::onProgressChanged(double value)
{
    // Going back (a new dictation) is a jump; going forward slides.
    if (m_motion == Motion::instant || value < m_shownProgress) {
        m_shownProgress = value;
        m_progressRamp.invalidate();
        update();
        return;
    }
    m_progressFrom = m_shownProgress;
    m_progressRamp.start();
    startAnimating();
}

// Instant motion snaps every spring and the glow to their targets and repaints at once. Animated
// motion restarts the frame clock only when the timer is idle, so the first step is measured from
// now.
void OverlayView::startAnimating()
{
    if (m_motion == Motion::instant) {
        m_transition.snap(m_transition.target());
        m_slot.snap(m_slot.target());
        for (Spring &bar : m_bars)
            bar.snap(bar.target());
        m_glow = m_glowTarget;
        layoutButton();
        update();
        return;
    }
    if (!m_frame.isActive()) {
        m_clock.start();
        m_frame.start();
    }
}

void OverlayView::animate()
{
    // Never more than a few frames at once, so a stalled loop does not make things jump.
    const qreal seconds = std::min<qreal>(m_clock.restart() / 1000.0, 0.05);
    bool moving = m_transition.step(seconds);
    // Each step is called before the ||, so every spring advances even when an earlier one is
    // already known to be moving.
    moving = m_slot.step(seconds) || moving;
    for (Spring &bar : m_bars)
        moving = bar.step(seconds) || moving;
    // Exponential ease: each frame closes 1 − e^(−dt/τ) of the gap. At 16 ms with τ ≈ 23 ms, that
    // is about half the gap per frame.
    m_glow += (m_glowTarget - m_glow) * (1 - std::exp(-seconds / kGlowTimeConstant));
    // Snaps once within 0.001; otherwise the ease would never settle and the timer would never
    // stop.
    if (std::abs(m_glow - m_glowTarget) < 0.001)
        m_glow = m_glowTarget;
    else
        moving = true;
    if (m_progressRamp.isValid()) {
        // Fraction of the 60 ms ramp elapsed, capped at 1. For example, 30 ms into a ramp from
        // 0.035 toward 0.065, the bar shows 0.05.
        const double done = std::min<double>(double(m_progressRamp.elapsed()) / kProgressStepDuration.count(), 1);
        m_shownProgress = m_progressFrom + (m_progress.value() - m_progressFrom) * done;
        if (done < 1)
            moving = true;
        else
            m_progressRamp.invalidate();
    }
    // The button is laid out again each frame because its width follows the slot spring.
    layoutButton();
    update();
    // The timer stops only when no spring, glow or ramp is still moving; the next signal restarts
    // it through startAnimating.
    if (!moving)
        m_frame.stop();
}

// Right-aligns the cancel button 8 px inside the surface and centres it vertically. Its width is
// the slot value clamped to 0–24, and its content opacity is the same fraction, so a 12 px slot
// draws at half opacity.
void OverlayView::layoutButton()
{
    const qreal slot = std::clamp<qreal>(m_slot.value(), 0, OverlayStyle::buttonSize);
    const QRectF surface = OverlayStyle::surfaceRect();
    const QRectF frame(surface.right() - OverlayStyle::rowInset - slot,
                       surface.center().y() - OverlayStyle::buttonSize / 2, slot, OverlayStyle::buttonSize);
    m_cancel->setGeometry(frame.toAlignedRect());
    m_cancel->setContentOpacity(slot / OverlayStyle::buttonSize);
    // A collapsed button leaves the accessibility tree as well as the picture.
    if (slot < 0.5 && !m_phase.isRecording())
        m_cancel->hide();
}

// The surface less an 8 px inset on each side, the button slot, and a gap that shrinks with the
// slot. While recording that is 132 − 16 − 24 − 6 = 86 px wide, otherwise 116.
QRectF OverlayView::leadingArea() const
{
    const qreal slot = std::clamp<qreal>(m_slot.value(), 0, OverlayStyle::buttonSize);
    const qreal gap = OverlayStyle::buttonGap * slot / OverlayStyle::buttonSize;
    const QRectF surface = OverlayStyle::surfaceRect();
    return {surface.left() + OverlayStyle::rowInset, surface.top(),
            surface.width() - 2 * OverlayStyle::rowInset - slot - gap, surface.height()};
}

void OverlayView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // The shadow spans the whole widget, including the margin outside the surface clip.
    painter.drawImage(0, 0, m_shadow);

    const qreal t = std::clamp<qreal>(m_transition.value(), 0, 1);
    painter.save();
    painter.setClipPath(surfacePath());
    // The old surface is drawn fully opaque beneath the new one at opacity t, so nothing shows
    // through the surface during the fade.
    if (t < 1)
        paintSurface(painter, m_previousPhase);
    painter.setOpacity(t);
    paintSurface(painter, m_phase);
    painter.restore();

    painter.save();
    painter.setClipPath(surfacePath());
    // Content, unlike the surface, fades both ways: the old at 1 − t and the new at t.
    if (t < 1) {
        painter.setOpacity(1 - t);
        paintContent(painter, m_previousPhase);
    }
    painter.setOpacity(t);
    // Scaling about the leading area's centre makes the new content grow in place.
    const qreal scale = entryScale(m_phase) + (1 - entryScale(m_phase)) * t;
    const QPointF centre = leadingArea().center();
    painter.translate(centre);
    painter.scale(scale, scale);
    painter.translate(-centre);
    paintContent(painter, m_phase);
    painter.restore();

    QColor border(Qt::white);
    border.setAlphaF(0.18f);
    painter.setPen(QPen(border, 1));
    painter.setBrush(Qt::NoBrush);
    // The outline is inset half a pixel so the 1 px pen falls inside the surface, and the radius
    // shrinks to match.
    const qreal r = OverlayStyle::cornerRadius - 0.5;
    painter.drawRoundedRect(OverlayStyle::surfaceRect().adjusted(0.5, 0.5, -0.5, -0.5), r, r);
}

// Fills the surface with a diagonal gradient chosen by group. Recording adds the glow at its
// current strength, and processing draws the progress surface at the shown value.
void OverlayView::paintSurface(QPainter &painter, const DictationPhase &phase) const
{
    const QRectF surface = OverlayStyle::surfaceRect();
    const auto gradient = [&surface](const QColor &from, const QColor &to) {
        QLinearGradient g(surface.topLeft(), surface.bottomRight());
        g.setColorAt(0, from);
        g.setColorAt(1, to);
        return g;
    };
    switch (groupOf(phase)) {
    case Group::idle:
        painter.fillRect(surface, gradient(OverlayStyle::overlayAccent(), OverlayStyle::overlayAccentLight()));
        break;
    case Group::recording:
        painter.fillRect(surface, gradient(OverlayStyle::overlayAccent(), OverlayStyle::overlayAccentLight()));
        RecordingGlow::paint(painter, surface, m_glow);
        break;
    case Group::processing: DictationProgressSurface{m_shownProgress}.paint(painter, surface); break;
    case Group::result:
        if (phase.kind() == DictationPhase::Kind::success)
            painter.fillRect(surface, gradient(OverlayStyle::successStart(), OverlayStyle::successEnd()));
        else
            painter.fillRect(surface, gradient(OverlayStyle::failureStart(), OverlayStyle::failureEnd()));
        break;
    }
}

void OverlayView::paintContent(QPainter &painter, const DictationPhase &phase) const
{
    const QRectF area = leadingArea();
    switch (groupOf(phase)) {
    case Group::idle: {
        QRectF box(QPointF(), kIdleSymbol);
        box.moveCenter(area.center());
        m_waveform->render(&painter, box);
        break;
    }
    case Group::recording: {
        // Spring values below 0 are clamped before the bars are drawn.
        QList<qreal> heights;
        for (const Spring &bar : m_bars)
            heights.append(std::max<qreal>(bar.value(), 0));
        QRectF bars(area.left(), area.center().y() - kRecordingBarsHeight / 2, area.width(), kRecordingBarsHeight);
        RuvedMark::paint(painter, bars, heights, 2, 2);
        break;
    }
    case Group::processing: paintProcessingRow(painter); break;
    case Group::result:
        if (phase.kind() == DictationPhase::Kind::success)
            paintSymbolRow(painter, *m_checkmark, kRowSymbol, phase.message(), false);
        else
            paintSymbolRow(painter, *m_warning, kRowSymbol, phase.message(), true);
        break;
    }
}

// Tries 15 sizes from 10 px down to 7.2 px, with spacing from 100 % down to 95 %, and returns the
// first that fits; step 7, for example, gives 8.6 px at 97.5 %. If none fits, the smallest font is
// kept and the text is elided.
OverlayView::FittedText OverlayView::fitFailureMessage(const QString &message, qreal width)
{
    // From full size down to 72 %, letters drawing closer as the text shrinks.
    constexpr int steps = 14;
    QFont font;
    for (int i = 0; i <= steps; ++i) {
        const qreal scale = 1 - (1 - kMinimumMessageScale) * i / steps;
        font = OverlayStyle::font(kMessageSize * scale, QFont::DemiBold);
        font.setLetterSpacing(QFont::PercentageSpacing, 100 - 5.0 * i / steps);
        if (QFontMetricsF(font).horizontalAdvance(message) <= width)
            return {font, message};
    }
    return {font, QFontMetricsF(font).elidedText(message, Qt::ElideRight, width)};
}

// Centres the symbol and its message as one row in the leading area. The text gets whatever room
// is left after the symbol and a 6 px gap, and an empty message leaves the symbol centred alone.
void OverlayView::paintSymbolRow(QPainter &painter, QSvgRenderer &symbol, QSizeF symbolSize, const QString &message,
                                 bool fitFailure) const
{
    const QRectF area = leadingArea();
    QFont font = OverlayStyle::font(kMessageSize, QFont::DemiBold);
    QString text;
    if (!message.isEmpty()) {
        const qreal room = area.width() - symbolSize.width() - kResultGap;
        if (fitFailure) {
            const FittedText fitted = fitFailureMessage(message, room);
            font = fitted.font;
            text = fitted.text;
        } else {
            text = QFontMetricsF(font).elidedText(message, Qt::ElideRight, room);
        }
    }
    const QFontMetricsF metrics(font);
    const qreal textWidth = text.isEmpty() ? 0 : metrics.horizontalAdvance(text);
    const qreal rowWidth = symbolSize.width() + (text.isEmpty() ? 0 : kResultGap + textWidth);
    const qreal left = area.center().x() - rowWidth / 2;
    symbol.render(&painter, QRectF(QPointF(left, area.center().y() - symbolSize.height() / 2), symbolSize));
    if (text.isEmpty())
        return;
    painter.setFont(font);
    painter.setPen(Qt::white);
    // The text rectangle is the measured advance plus 1 px.
    const QRectF textRect(left + symbolSize.width() + kResultGap, area.top(), textWidth + 1, area.height());
    painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
}

// Places the sparkles icon at the left and the percentage right-aligned at the right. The status
// text is elided into the space between, with a 5 px gap on each side.
void OverlayView::paintProcessingRow(QPainter &painter) const
{
    const QRectF area = leadingArea();
    m_sparkles->render(&painter, QRectF(QPointF(area.left(), area.center().y() - kRowSymbol.height() / 2), kRowSymbol));
    const QFont percentageFont = OverlayStyle::font(kPercentageSize, QFont::DemiBold);
    const QString percentage = ProcessingPercentage{m_shownProgress}.text();
    const qreal percentageWidth = QFontMetricsF(percentageFont).horizontalAdvance(percentage);
    painter.setPen(Qt::white);
    painter.setFont(percentageFont);
    painter.drawText(QRectF(area.right() - percentageWidth - 1, area.top(), percentageWidth + 1, area.height()),
                     Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine, percentage);
    const QFont statusFont = OverlayStyle::font(kMessageSize, QFont::DemiBold);
    const qreal statusLeft = area.left() + kRowSymbol.width() + kProcessingGap;
    // In the 116 px idle-width area this is 116 − 13 − 5 − 5 − the percentage's width.
    const qreal room = area.right() - percentageWidth - kProcessingGap - statusLeft;
    const QString status = QFontMetricsF(statusFont).elidedText(m_controller.statusText(), Qt::ElideRight, room);
    painter.setFont(statusFont);
    painter.drawText(QRectF(statusLeft, area.top(), room, area.height()),
                     Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, status);
}

} // namespace tavi

#include "moc_OverlayView.cpp"
