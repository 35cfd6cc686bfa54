/*
 * Paints a small rounded, card-coloured button with a semibold symbol at the left and its text
 * after it. The height is fixed at 32 and the width comes from the text. sizeHint, glyphRect and
 * paintEvent read the same padding, gap and 12px font constants, so a change to one of them moves
 * the measured layout and the drawn layout together.
 */
#include "Tavi_Ruved/screens/controls/HeaderButton.h"

#include "Tavi_Ruved/screens/controls/AppPalette.h"
#include "Tavi_Ruved/screens/controls/Fonts.h"
#include "Tavi_Ruved/screens/controls/Icon.h"
#include "Tavi_Ruved/screens/controls/Semantic.h"
#include "Tavi_Ruved/screens/controls/Shapes.h"

#include <QPainter>

namespace tavi::screens {

namespace {
constexpr int horizontalPadding = 12;
constexpr int labelSpacing = 6;
constexpr int fontPx = 12;
} // namespace

HeaderButton::HeaderButton(const QString &text, const QString &symbol, QWidget *parent)
    : QAbstractButton(parent),
      m_symbol(symbol)
{
    setText(text);
    setFont(uiFont(fontPx, QFont::DemiBold));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setFixedHeight(buttonHeight);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize HeaderButton::sizeHint() const
{
    const int glyph = Icon::symbolPx(fontPx);
    // The width is padding on both sides, plus the glyph, plus the gap, plus the text's advance. A
    // 12px font gives a 14px glyph (1.15 × 12 = 13.8, rounded), so the fixed part is 24 + 14 + 6 =
    // 44.
    return {2 * horizontalPadding + glyph + labelSpacing + fontMetrics().horizontalAdvance(text()), buttonHeight};
}

QRect HeaderButton::glyphRect() const
{
    const int glyph = Icon::symbolPx(fontPx);
    // The glyph is centred vertically: (32 − 14) / 2 = 9 from the top, and 12 from the left.
    return {horizontalPadding, (buttonHeight - glyph) / 2, glyph, glyph};
}

void HeaderButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    fillRounded(p, rect(), 9, AppPalette::cardFill);
    strokeInside(p, rect(), 9, 1, AppPalette::border);
    // When pressed, the symbol and the text both drop to half the label colour's opacity.
    const QColor ink = isDown() ? AppPalette::withAlpha(Semantic::label, 0.5) : Semantic::label;
    Icon::paint(p, glyphRect(), m_symbol, glyphRect().width(), ink, Icon::Weight::semibold);
    p.setPen(ink);
    p.setFont(font());
    // The text starts one past the glyph's right edge plus the gap: right() is 12 + 14 − 1 = 25,
    // so the text begins at 32 and stops 12 short of the right edge.
    const QRect textRect = rect().adjusted(glyphRect().right() + 1 + labelSpacing, 0, -horizontalPadding, 0);
    p.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, text());
}

} // namespace tavi::screens

#include "moc_HeaderButton.cpp"
