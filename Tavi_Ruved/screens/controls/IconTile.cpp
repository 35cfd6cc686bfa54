/*
 * Draws a fixed square of rounded fill with a semibold symbol centred on it, the tint defaulting
 * to the accent colour. Each setter stores its value and repaints.
 */
#include "Tavi_Ruved/screens/controls/IconTile.h"

#include "Tavi_Ruved/screens/controls/AppPalette.h"
#include "Tavi_Ruved/screens/controls/Shapes.h"

#include <QPainter>

namespace tavi::screens {

IconTile::IconTile(const QString &symbol, int glyphFontPx, int side, qreal fillAlpha, qreal radius, QWidget *parent)
    : QWidget(parent),
      m_symbol(symbol),
      m_glyphPx(Icon::symbolPx(glyphFontPx)),
      m_side(side),
      m_fillAlpha(fillAlpha),
      m_radius(radius),
      m_tint(AppPalette::accent)
{
    // A fixed size keeps the tile square whatever room the layout offers.
    setFixedSize(side, side);
}

void IconTile::setSymbol(const QString &symbol)
{
    m_symbol = symbol;
    update();
}

void IconTile::setTint(const QColor &tint)
{
    m_tint = tint;
    update();
}

void IconTile::setFill(const QColor &fill)
{
    m_fill = fill;
    update();
}

void IconTile::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    // Without its own fill, the tile is filled with the tint at the tile's fill opacity, so
    // setTint recolours both the glyph and the fill. Once setFill has been called, that colour is
    // used instead.
    fillRounded(p, rect(), m_radius, m_fill.value_or(AppPalette::withAlpha(m_tint, m_fillAlpha)));
    Icon::paint(p, rect(), m_symbol, m_glyphPx, m_tint, Icon::Weight::semibold);
}

} // namespace tavi::screens

#include "moc_IconTile.cpp"
