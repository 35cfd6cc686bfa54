/*
 * Paints one sidebar row as a self-drawn button. setSelected toggles the tinted, outlined state
 * and repaints, and paintEvent draws the tile, the icon and the title. The focus handlers record
 * whether focus came from Tab, so only keyboard focus draws a ring.
 */
#include "Tavi_Ruved/screens/SidebarItem.h"

#include "Tavi_Ruved/screens/controls/AppPalette.h"
#include "Tavi_Ruved/screens/controls/Fonts.h"
#include "Tavi_Ruved/screens/controls/Icon.h"
#include "Tavi_Ruved/screens/controls/Shapes.h"

#include <QFocusEvent>
#include <QPainter>

namespace tavi::screens {

SidebarItem::SidebarItem(AppSection item, QWidget *parent) : QAbstractButton(parent), m_item(item)
{
    setText(title(item));
    // Tab focus only: a click does not move focus here, so the ring stays a keyboard cue.
    setFocusPolicy(Qt::TabFocus);
    setFixedHeight(rowHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(title(item));
}

void SidebarItem::setSelected(bool selected)
{
    // Skipping an unchanged value avoids repainting every row each time the sidebar's
    // syncSelection sets them all.
    if (selected == m_selected)
        return;
    m_selected = selected;
    update();
}

QRect SidebarItem::tileRect() const
{
    // The tile is centred vertically: (38 - 28) / 2 = 5, so it spans y 5 to 32, starting at x 7.
    return {horizontalPadding, (rowHeight - tileSide) / 2, tileSide, tileSide};
}

QSize SidebarItem::sizeHint() const
{
    // Width 190 is only a hint; the Expanding policy lets the row fill the column.
    return {190, rowHeight};
}

void SidebarItem::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (m_selected) {
        fillRounded(p, rect(), 10, AppPalette::sidebarSelection);
        strokeInside(p, rect(), 10, 1, AppPalette::withAlpha(AppPalette::accent, 0.1));
        fillRounded(p, tileRect(), 8, AppPalette::withAlpha(AppPalette::accent, 0.11));
    }
    Icon::paint(p, tileRect(), symbol(m_item), Icon::symbolPx(13),
                m_selected ? AppPalette::accent : AppPalette::secondaryInk, Icon::Weight::semibold);
    p.setFont(uiFont(13, m_selected ? QFont::DemiBold : QFont::Medium));
    p.setPen(m_selected ? AppPalette::ink : AppPalette::secondaryInk);
    // right() is x + width - 1, so adding 1 gives the tile's edge (7 + 28 = 35). Adding 10 more as
    // a gap makes the text start at x 45.
    const int textLeft = tileRect().right() + 1 + 10;
    p.drawText(QRect(textLeft, 0, width() - textLeft - horizontalPadding, height()),
               Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text());
    if (hasFocus() && m_keyboardFocus)
        strokeInside(p, rect(), 10, 1.5, AppPalette::withAlpha(AppPalette::accent, 0.45));
}

void SidebarItem::focusInEvent(QFocusEvent *event)
{
    // Focus from a mouse or from window activation leaves the flag false, so no ring is drawn
    // then.
    m_keyboardFocus = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
    QAbstractButton::focusInEvent(event);
}

void SidebarItem::focusOutEvent(QFocusEvent *event)
{
    m_keyboardFocus = false;
    QAbstractButton::focusOutEvent(event);
}

} // namespace tavi::screens

#include "moc_SidebarItem.cpp"
