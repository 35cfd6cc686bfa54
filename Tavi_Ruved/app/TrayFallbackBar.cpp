/*
 * A fixed-height strip that puts the tray menu behind a button, with a note saying why, and opens
 * that menu upward from the button.
 */
#include "Tavi_Ruved/app/TrayFallbackBar.h"

#include "Tavi_Ruved/screens/controls/AppPalette.h"
#include "Tavi_Ruved/screens/controls/Fonts.h"
#include "Tavi_Ruved/screens/controls/HeaderButton.h"
#include "Tavi_Ruved/screens/controls/Semantic.h"
#include "Tavi_Ruved/screens/controls/TextLabel.h"

#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>

using namespace Qt::StringLiterals;

namespace tavi {

TrayFallbackBar::TrayFallbackBar(QMenu *menu, QWidget *parent)
    : QWidget(parent),
      m_menu(menu),
      m_button(new screens::HeaderButton(tr("Tavi Voviz"), u"waveform"_s)),
      m_note(new screens::TextLabel(tr("This desktop shows no tray icons, so the app's menu is here."),
                                    screens::uiFont(12), screens::AppPalette::mutedInk))
{
    setFixedHeight(barHeight);
    m_button->setObjectName(u"trayMenuButton"_s);
    m_button->setAccessibleName(tr("Tavi Voviz menu"));
    m_note->setWordWrap(false);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(20, 0, 20, 0);
    row->setSpacing(12);
    row->addWidget(m_note, 1, Qt::AlignVCenter);
    row->addWidget(m_button, 0, Qt::AlignVCenter);
    connect(m_button, &QAbstractButton::clicked, this, &TrayFallbackBar::openMenu);
}

void TrayFallbackBar::openMenu()
{
    // The bar does not own the menu, and the QPointer becomes null once the menu is deleted.
    if (!m_menu)
        return;
    const QSize size = m_menu->sizeHint();
    const int right = m_button->mapToGlobal(QPoint(m_button->width(), 0)).x();
    const int top = mapToGlobal(QPoint(0, 0)).y();
    // The menu is right-aligned with the button and sits 4 px above the bar. For example, a
    // 200x150 menu with the button's right edge at x 900 and the bar's top at y 700 opens at (700,
    // 546).
    m_menu->popup(QPoint(right - size.width(), top - size.height() - 4));
}

void TrayFallbackBar::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), screens::Semantic::windowBackground);
    // A one-pixel hairline along the top edge separates the bar from the content above it.
    p.fillRect(QRect(0, 0, width(), 1), screens::AppPalette::hairline);
}

} // namespace tavi

#include "moc_TrayFallbackBar.cpp"
