/*
 * Paints a shortcut's key cap and sizes it to its text. Each setter returns early unless the value
 * really changes. A new text also asks the layout to measure the widget again, while a new
 * highlight only repaints it.
 */
#include "Tavi_Ruved/screens/recorder/KeyCap.h"

#include "Tavi_Ruved/screens/controls/AppPalette.h"
#include "Tavi_Ruved/screens/controls/Fonts.h"
#include "Tavi_Ruved/screens/controls/Shapes.h"

#include <QFontMetrics>
#include <QPainter>

namespace tavi::screens {

KeyCap::KeyCap(QWidget *parent) : QWidget(parent)
{
    setFont(uiFont(13, QFont::DemiBold, true));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void KeyCap::setText(const QString &text)
{
    // An equal text returns here, so the row's frequent syncs cause no relayout or repaint.
    if (text == m_text)
        return;
    m_text = text;
    // Needed because sizeHint depends on the text width, so a longer text must grow the cap.
    updateGeometry();
    update();
}

void KeyCap::setHighlighted(bool highlighted)
{
    if (highlighted == m_highlighted)
        return;
    m_highlighted = highlighted;
    update();
}

QSize KeyCap::sizeHint() const
{
    const int textWidth = QFontMetrics(font()).horizontalAdvance(m_text);
    // Text width plus padding on both sides, never below the minimum: a text 10 wide gives max(46,
    // 34) = 46, and one 40 wide gives 64.
    return {std::max(minimumCapWidth, textWidth + 2 * horizontalPadding), capHeight};
}

void KeyCap::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = rect();
    // Highlighted draws the accent at 0.1 alpha inside with a 0.5 alpha outline; otherwise the
    // quiet fill and border are used.
    fillRounded(p, box, cornerRadius,
                m_highlighted ? AppPalette::withAlpha(AppPalette::accent, 0.1) : AppPalette::subtleFill);
    strokeInside(p, box, cornerRadius, 1,
                 m_highlighted ? AppPalette::withAlpha(AppPalette::accent, 0.5) : AppPalette::border);
    p.setPen(AppPalette::ink);
    p.setFont(font());
    p.drawText(box, Qt::AlignCenter, m_text);
}

} // namespace tavi::screens

#include "moc_KeyCap.cpp"
