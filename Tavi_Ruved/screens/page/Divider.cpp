/*
 * Fixed one pixel high and stretching horizontally, it paints its whole rectangle in the separator
 * colour.
 */
#include "Tavi_Ruved/screens/page/Divider.h"

#include "Tavi_Ruved/screens/controls/Semantic.h"

#include <QPainter>

namespace tavi::screens {

Divider::Divider(QWidget *parent) : QWidget(parent)
{
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void Divider::paintEvent(QPaintEvent *)
{
    QPainter(this).fillRect(rect(), Semantic::separator);
}

} // namespace tavi::screens

#include "moc_Divider.cpp"
