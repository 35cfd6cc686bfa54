/*
 * A round cancel button whose drawing shrinks toward pressedScale while pressed and springs back
 * on release. The pressed and released signals set the spring's target and start a 16 ms timer.
 * Each tick advances the spring by one frame and repaints, and the timer stops once step returns
 * false. Painting scales about the centre by the spring's current value, and clicks count only
 * inside the circle.
 */
#include "Tavi_Ruved/OverlayView/OverlayCancelButton.h"

#include "Tavi_Ruved/OverlayView/OverlayStyle.h"

#include <QPainter>
#include <QSvgRenderer>

using namespace Qt::StringLiterals;

namespace tavi {

namespace {
// This is also the time step the spring gets, 0.016 s per tick.
constexpr std::chrono::milliseconds kFrame{16};
constexpr qreal kCrossSize = 8;
} // namespace

OverlayCancelButton::OverlayCancelButton(QWidget *parent)
    : QAbstractButton(parent),
      m_cross(new QSvgRenderer(u":/icons/xmark.svg"_s, this))
{
    setToolTip(u"Cancel dictation"_s);
    setAccessibleName(u"Cancel dictation"_s);
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::ArrowCursor);
    m_frame.setInterval(kFrame);
    connect(&m_frame, &QTimer::timeout, this, &OverlayCancelButton::animate);
    connect(this, &QAbstractButton::pressed, this, [this] {
        m_scale.setTarget(pressedScale);
        m_frame.start();
    });
    connect(this, &QAbstractButton::released, this, [this] {
        m_scale.setTarget(1);
        m_frame.start();
    });
}

OverlayCancelButton::~OverlayCancelButton() = default;

void OverlayCancelButton::setContentOpacity(qreal opacity)
{
    // An unchanged opacity skips the repaint.
    if (qFuzzyCompare(m_opacity, opacity))
        return;
    m_opacity = opacity;
    update();
}

void OverlayCancelButton::animate()
{
    if (!m_scale.step(kFrame.count() / 1000.0))
        m_frame.stop();
    update();
}

// A click lands only within a circle of buttonSize diameter about the widget's centre, so a
// widget's corners outside it ignore clicks. A point exactly one radius away still counts.
bool OverlayCancelButton::hitButton(const QPoint &pos) const
{
    const QPointF centre = QRectF(rect()).center();
    const QPointF d = QPointF(pos) - centre;
    const qreal radius = OverlayStyle::buttonSize / 2;
    return d.x() * d.x() + d.y() * d.y() <= radius * radius;
}

void OverlayCancelButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(m_opacity);
    const QPointF centre = QRectF(rect()).center();
    painter.translate(centre);
    // Scaling after the translate shrinks the disc and cross about the centre, not the top-left
    // corner.
    painter.scale(m_scale.value(), m_scale.value());
    const qreal half = OverlayStyle::buttonSize / 2;
    const QRectF disc(-half, -half, OverlayStyle::buttonSize, OverlayStyle::buttonSize);
    QColor fill(Qt::white);
    fill.setAlphaF(0.15f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawEllipse(disc);
    QColor stroke(Qt::white);
    stroke.setAlphaF(0.16f);
    painter.setPen(QPen(stroke, 1));
    painter.setBrush(Qt::NoBrush);
    // The half-pixel inset keeps the 1 px ring inside the disc's edge rather than straddling it.
    painter.drawEllipse(disc.adjusted(0.5, 0.5, -0.5, -0.5));
    m_cross->render(&painter, QRectF(-kCrossSize / 2, -kCrossSize / 2, kCrossSize, kCrossSize));
}

} // namespace tavi

#include "moc_OverlayCancelButton.cpp"
