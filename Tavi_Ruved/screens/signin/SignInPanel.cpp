/*
 * Fills the widget with the panel colour at 94% of its own alpha, then paints a one-pixel hairline
 * down the left edge.
 */
#include "Tavi_Ruved/screens/signin/SignInPanel.h"

#include "Tavi_Ruved/screens/controls/AppPalette.h"

#include <QPainter>

namespace tavi::screens {

void SignInPanel::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    QColor fill = AppPalette::panel;
    fill.setAlphaF(fill.alphaF() * 0.94f);
    p.fillRect(rect(), fill);
    p.fillRect(QRect(0, 0, 1, height()), AppPalette::hairline);
}

} // namespace tavi::screens

#include "moc_SignInPanel.cpp"
