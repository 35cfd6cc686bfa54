/*
 * A borderless button drawn only as its tinted symbol. It is square, sized to the glyph plus 4 on
 * each side, and its glyph is dimmed when pressed or disabled.
 */
#include "Tavi_Ruved/screens/controls/GlyphButton.h"

#include "Tavi_Ruved/screens/controls/AppPalette.h"

#include <QPainter>

namespace tavi::screens {

GlyphButton::GlyphButton(const QString &symbol, int glyphFontPx, const QColor &tint, QWidget *parent)
    : QAbstractButton(parent),
      m_symbol(symbol),
      m_glyphPx(Icon::symbolPx(glyphFontPx)),
      m_tint(tint)
{
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize GlyphButton::sizeHint() const
{
    // Example: a 13px text size gives a 15px glyph (1.15 × 13 = 14.95, rounded), so the button is
    // 23 by 23.
    return {m_glyphPx + 8, m_glyphPx + 8};
}

void GlyphButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    // A pressed borderless button only dims its glyph; a disabled one fades it further.
    const qreal dim = !isEnabled() ? 0.35 : isDown() ? 0.6 : 1.0;
    // The dim factor scales the tint's own alpha. A tint at 0.5 alpha, when pressed, ends at 0.3.
    const QColor tint = AppPalette::withAlpha(m_tint, m_tint.alphaF() * dim);
    Icon::paint(p, rect(), m_symbol, m_glyphPx, tint);
}

} // namespace tavi::screens

#include "moc_GlyphButton.cpp"
