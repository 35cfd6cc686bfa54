/*
 * Draws the accent push button and animates its press. The pressed and released signals drive one
 * QVariantAnimation between 0 and 1, and every value it produces goes through setPressProgress.
 * That single progress value sets the painted scale and opacity, and also the ShadowSpec handed to
 * the enclosing shadow painter, so the shape and its shadow shrink together. When animations are
 * switched off, each press jumps straight to its end value. Dimming only multiplies the paint
 * opacity; it never changes the shadow or whether the button can be clicked.
 */
#include "Tavi_Ruved/screens/controls/PrimaryButton.h"

#include "Tavi_Ruved/screens/controls/AppPalette.h"
#include "Tavi_Ruved/screens/controls/Fonts.h"
#include "Tavi_Ruved/screens/controls/ShadowSpec.h"
#include "Tavi_Ruved/screens/controls/Shapes.h"

#include <QEasingCurve>
#include <QPainter>
#include <QVariantAnimation>

namespace tavi::screens {

namespace {

// Shared by every button in the process. The test suite clears it before each test so that a press
// sets the progress at once.
bool animationsEnabled = true;

// At t = 0 this gives from, and at t = 1 it gives to; for example, lerp(9, 3, 0.5) is 6.
qreal lerp(qreal from, qreal to, qreal t)
{
    return from + (to - from) * t;
}

// The cubic-bezier (0, 0, 0.58, 1) curve starts fast and settles gently into the end value.
QEasingCurve easeOut()
{
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
    return curve;
}

} // namespace

void PrimaryButton::setAnimationsEnabled(bool enabled)
{
    animationsEnabled = enabled;
}

PrimaryButton::PrimaryButton(const QString &text, bool compact, QWidget *parent)
    : QPushButton(text, parent),
      m_compact(compact),
      m_animation(new QVariantAnimation(this))
{
    // Compact buttons take the smaller size, 13 against 15.
    setFont(uiFont(compact ? 13 : 15, QFont::DemiBold));
    setCursor(Qt::PointingHandCursor);
    setFlat(true);
    // The press runs for 120 ms, taken from pressDuration.
    m_animation->setDuration(int(pressDuration.count()));
    m_animation->setEasingCurve(easeOut());
    // Each animated value is routed through setPressProgress, so every frame refreshes the shadow
    // and repaints.
    connect(m_animation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &value) { setPressProgress(value.toReal()); });
    connect(this, &QAbstractButton::pressed, this, [this] { animateTo(1); });
    connect(this, &QAbstractButton::released, this, [this] { animateTo(0); });
    // Attaches the rest-state shadow (progress 0) at once, so a host can paint it before the first
    // press.
    updateShadow();
}

void PrimaryButton::animateTo(qreal target)
{
    // Stopping first lets a release that arrives mid-press reverse from wherever the press had
    // reached, instead of the old run continuing.
    m_animation->stop();
    if (!animationsEnabled) {
        setPressProgress(target);
        return;
    }
    // The animation starts from the current progress, not from 0 or 1, so a reversal has no jump.
    m_animation->setStartValue(m_progress);
    m_animation->setEndValue(target);
    m_animation->start();
}

void PrimaryButton::setPressProgress(qreal progress)
{
    // An unchanged value skips both the shadow update and the repaint.
    if (qFuzzyCompare(progress, m_progress))
        return;
    m_progress = progress;
    updateShadow();
    update();
}

void PrimaryButton::setDimmed(bool dimmed)
{
    // Only the flag and a repaint; the shadow keeps full strength while dimmed.
    if (dimmed == m_dimmed)
        return;
    m_dimmed = dimmed;
    update();
}

// Traced at the two ends: at rest (t = 0) the shadow has alpha 0.2, blur 9, a 4 px drop and scale
// 1; fully pressed (t = 1) it has 0.08, 3, 1 px and 0.985. The scale must match the one paintEvent
// uses, or the shadow and the fill drift apart.
void PrimaryButton::updateShadow()
{
    const qreal t = m_progress;
    const qreal scale = lerp(1, pressedScale, t);
    setShadow(this, {AppPalette::withAlpha(AppPalette::accent, lerp(0.2, 0.08, t)), lerp(9, 3, t),
                     QPointF(0, lerp(4, 1, t)), cornerRadius(), scale});
}

// A regular button reports only its text size; compact adds 14 on each side and at least 34 in
// height. For example, text 40 by 17 gives 68 by 34.
QSize PrimaryButton::sizeHint() const
{
    const QFontMetrics fm(font());
    const QSize textSize(fm.horizontalAdvance(text()), fm.height());
    if (!m_compact)
        return textSize;
    return {textSize.width() + 2 * 14, std::max(34, textSize.height())};
}

// Nothing here reads isEnabled, which is why a disabled button paints the same as an enabled one.
void PrimaryButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal t = m_progress;
    const qreal scale = lerp(1, pressedScale, t);
    const QPointF centre = QRectF(rect()).center();
    // Translating to the centre, scaling, then translating back shrinks the button about its
    // middle rather than its top-left corner.
    p.translate(centre);
    p.scale(scale, scale);
    p.translate(-centre);
    // The pressed and dimmed factors multiply: a dimmed, fully pressed button paints at 0.92 × 0.5
    // = 0.46 opacity.
    p.setOpacity(lerp(1, pressedOpacity, t) * (m_dimmed ? dimmedOpacity : 1));
    fillRounded(p, rect(), cornerRadius(), AppPalette::accentGradient(rect()));
    p.setPen(Qt::white);
    p.setFont(font());
    p.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text());
}

} // namespace tavi::screens

#include "moc_PrimaryButton.cpp"
