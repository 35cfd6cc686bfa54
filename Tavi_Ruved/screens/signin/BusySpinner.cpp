/*
 * Turns the arc 30 degrees on each 50 ms timer tick, only while the widget is shown, and repaints
 * it as a round-capped 270-degree stroke inset 2 pixels from the square.
 */
#include "Tavi_Ruved/screens/signin/BusySpinner.h"

#include <QPainter>
#include <QTimer>

namespace tavi::screens {

BusySpinner::BusySpinner(int side, const QColor &tint, QWidget *parent)
    : QWidget(parent),
      m_side(side),
      m_tint(tint),
      m_timer(new QTimer(this))
{
    setFixedSize(side, side);
    // Clicks pass through to whatever lies beneath, such as a button the spinner sits inside.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    m_timer->setInterval(frameInterval);
    connect(m_timer, &QTimer::timeout, this, [this] {
        m_angle = (m_angle + 30) % 360;
        update();
    });
}

void BusySpinner::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(m_tint, 2, Qt::SolidLine, Qt::RoundCap);
    p.setPen(pen);
    const QRectF box = QRectF(rect()).adjusted(2, 2, -2, -2);
    // Qt angles are sixteenths of a degree, counted counter-clockwise, so the negated m_angle
    // turns the arc clockwise.
    p.drawArc(box, -m_angle * 16, 270 * 16);
}

void BusySpinner::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_timer->start();
}

void BusySpinner::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_timer->stop();
}

} // namespace tavi::screens

#include "moc_BusySpinner.cpp"
