/*
 * Draws a provider's sign-in button by hand: a rounded fill, an optional inside outline, the
 * provider's mark near the left edge and the title centred across the whole width.
 */
#include "Tavi_Ruved/screens/signin/ProviderButton.h"

#include "Tavi_Ruved/screens/controls/Fonts.h"
#include "Tavi_Ruved/screens/controls/Icon.h"
#include "Tavi_Ruved/screens/controls/Shapes.h"

#include <QPainter>

namespace tavi::screens {

ProviderButton::ProviderButton(const QString &title, Look look, QWidget *parent)
    : QAbstractButton(parent),
      m_look(std::move(look))
{
    setText(title);
    setFont(uiFont(14, QFont::DemiBold));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize ProviderButton::sizeHint() const
{
    // Each side reserves 12 margin + 18 mark + 12 gap. A title 100 wide therefore hints 184 by 42,
    // and the equal padding keeps the centred title clear of the mark.
    return {QFontMetrics(font()).horizontalAdvance(text()) + 2 * (12 + 18 + 12), buttonHeight};
}

void ProviderButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Disabled wins over pressed: a disabled button stays at 0.55 even while down.
    p.setOpacity(isEnabled() ? (isDown() ? 0.85 : 1.0) : 0.55);
    const QRectF box = rect();
    fillRounded(p, box, cornerRadius, m_look.fill);
    // A fully transparent outline skips the stroke entirely.
    if (m_look.outline.alpha() > 0)
        strokeInside(p, box, cornerRadius, 1, m_look.outline);
    Icon::paint(p, QRectF(12, (height() - 18) / 2.0, 18, 18), m_look.symbol, m_look.symbolPx, m_look.ink,
                Icon::Weight::medium);
    p.setPen(m_look.ink);
    p.setFont(font());
    p.drawText(box, Qt::AlignCenter, text());
}

} // namespace tavi::screens

#include "moc_ProviderButton.cpp"
