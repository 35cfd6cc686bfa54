/*
 * Takes the first item until the layout is empty. Each widget is hidden, unparented and queued for
 * deletion, then the item itself is deleted; items without a widget are only deleted.
 */
#include "Tavi_Ruved/screens/page/LayoutReset.h"

#include <QLayout>
#include <QWidget>

namespace tavi::screens {

void clearLayoutLater(QLayout *layout)
{
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        delete item;
    }
}

} // namespace tavi::screens
