/*
 * Draws a shortcut's key cap as one row: the keys text, a thin one-pixel bar, then the written
 * form. setHotKey fills both texts and the accessible name from a HotKeyChoice, then asks for a
 * new layout and a repaint. sizeHint measures the two texts and adds the padding, the spacing and
 * the bar. paintEvent lays the parts out left to right with the same sums, so the painted width
 * matches the hint. Both fonts come from the helpers below, so measuring and painting always use
 * the same metrics.
 */
#include "Tavi_Ruved/screens/dashboard/ShortcutKeyCap.h"

#include "Tavi_Ruved/dictation/ShortcutKeys.h"
#include "Tavi_Ruved/screens/controls/AppPalette.h"
#include "Tavi_Ruved/screens/controls/Fonts.h"
#include "Tavi_Ruved/screens/controls/Shapes.h"

#include <QPainter>

namespace tavi::screens {

namespace {

// Shared by sizeHint and paintEvent. Changing this font changes the measured width and the drawn
// text together.
QFont keysFont()
{
    return uiFont(16, QFont::DemiBold, true);
}
QFont displayFont()
{
    return uiFont(12, QFont::DemiBold, true);
}

} // namespace

ShortcutKeyCap::ShortcutKeyCap(QWidget *parent) : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void ShortcutKeyCap::setHotKey(const HotKeyChoice &hotKey)
{
    m_keys = ShortcutKeys::keyCapText(hotKey);
    m_display = hotKey.shortcutDisplayText();
    setAccessibleName(tr("Global shortcut: %1").arg(hotKey.shortcutDisplayParts()));
    // The width hint depends on the texts and the size policy is Fixed, so without updateGeometry
    // the layout would keep the old width.
    updateGeometry();
    update();
}

QSize ShortcutKeyCap::sizeHint() const
{
    const int keys = QFontMetrics(keysFont()).horizontalAdvance(m_keys);
    const int display = QFontMetrics(displayFont()).horizontalAdvance(m_display);
    // Width is 13 + keys + 9 + 1 + 9 + display + 13. With keys 100 and display 80 that gives 225.
    // The height is always capHeight, 36.
    return {2 * horizontalPadding + keys + 2 * partSpacing + 1 + display, capHeight};
}

void ShortcutKeyCap::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = rect();
    fillRounded(p, box, cornerRadius, AppPalette::subtleFill);
    strokeInside(p, box, cornerRadius, 1, AppPalette::border);

    p.setPen(AppPalette::ink);
    int x = horizontalPadding;
    const int keys = QFontMetrics(keysFont()).horizontalAdvance(m_keys);
    p.setFont(keysFont());
    p.drawText(QRect(x, 0, keys, height()), Qt::AlignVCenter | Qt::AlignLeft, m_keys);
    x += keys + partSpacing;
    // The bar is 16 high and centred: in a cap 36 high its top is at (36 - 16) / 2 = 10.
    p.fillRect(QRectF(x, (height() - 16) / 2.0, 1, 16), AppPalette::border);
    x += 1 + partSpacing;
    p.setFont(displayFont());
    // The written form's rect runs to the right edge, so any extra width the layout gives lands
    // after it.
    p.drawText(QRect(x, 0, width() - x, height()), Qt::AlignVCenter | Qt::AlignLeft, m_display);
}

} // namespace tavi::screens

#include "moc_ShortcutKeyCap.cpp"
