/*
 * Covers its parent with a fixed picture and animates its own opacity from 1 to 0, repainting at
 * each step and deleting itself when the animation ends.
 */
#include "Tavi_Ruved/screens/FadeOutSnapshot.h"

#include <QEasingCurve>
#include <QPainter>
#include <QVariantAnimation>

namespace tavi::screens {

FadeOutSnapshot::FadeOutSnapshot(QWidget *over, QPixmap picture, std::chrono::milliseconds duration)
    : QWidget(over),
      m_picture(std::move(picture))
{
    // Clicks reach the widgets under it, so the new screen works while the fade runs.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setGeometry(over->rect());
    raise();
    show();
    auto *fade = new QVariantAnimation(this);
    fade->setDuration(int(duration.count()));
    QEasingCurve easeInOut(QEasingCurve::BezierSpline);
    // Control points (0.42, 0) and (0.58, 1) give the usual ease-in-out: a slow start, a fast
    // middle and a slow end.
    easeInOut.addCubicBezierSegment(QPointF(0.42, 0), QPointF(0.58, 1), QPointF(1, 1));
    fade->setEasingCurve(easeInOut);
    fade->setStartValue(1.0);
    fade->setEndValue(0.0);
    connect(fade, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        m_opacity = value.toReal();
        update();
    });
    connect(fade, &QVariantAnimation::finished, this, &QObject::deleteLater);
    fade->start();
}

void FadeOutSnapshot::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setOpacity(m_opacity);
    p.drawPixmap(rect(), m_picture);
}

} // namespace tavi::screens

#include "moc_FadeOutSnapshot.cpp"
