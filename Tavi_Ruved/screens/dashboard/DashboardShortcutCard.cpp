/*
 * Lays out a dashboard shortcut row inside the Card's content layout: an icon tile, a title above
 * a detail line, and the key cap on the right. setDetail and setHotKey update the existing label
 * and key cap in place, so the owner builds the card once and refreshes it later.
 */
#include "Tavi_Ruved/screens/dashboard/DashboardShortcutCard.h"

#include "Tavi_Ruved/screens/controls/AppPalette.h"
#include "Tavi_Ruved/screens/controls/Fonts.h"
#include "Tavi_Ruved/screens/controls/IconTile.h"
#include "Tavi_Ruved/screens/controls/Semantic.h"
#include "Tavi_Ruved/screens/controls/TextLabel.h"
#include "Tavi_Ruved/screens/dashboard/ShortcutKeyCap.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace tavi::screens {

DashboardShortcutCard::DashboardShortcutCard(const QString &title, const QString &detail, const QString &icon,
                                             const HotKeyChoice &hotKey, QWidget *parent)
    : Card(parent),
      m_title(new TextLabel(title, uiFont(14, QFont::DemiBold, true), AppPalette::ink)),
      m_detail(new TextLabel(detail, uiFont(12), Semantic::secondaryLabel)),
      m_keyCap(new ShortcutKeyCap)
{
    auto *row = new QHBoxLayout;
    row->setSpacing(14);
    row->addWidget(new IconTile(icon, 17, 42, 0.1, 12), 0, Qt::AlignVCenter);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(3);
    texts->addWidget(m_title);
    texts->addWidget(m_detail);
    // Stretch 1 gives the text column all the spare width, which pushes the key cap to the right
    // edge.
    row->addLayout(texts, 1);
    // A fixed spacing of minimumGap keeps the texts at least 20 px from the key cap, even when the
    // detail is long.
    row->addSpacing(minimumGap);
    row->addWidget(m_keyCap, 0, Qt::AlignVCenter);
    contentLayout()->addLayout(row);
    m_keyCap->setHotKey(hotKey);
}

void DashboardShortcutCard::setDetail(const QString &detail)
{
    m_detail->setText(detail);
}

void DashboardShortcutCard::setHotKey(const HotKeyChoice &hotKey)
{
    m_keyCap->setHotKey(hotKey);
}

} // namespace tavi::screens

#include "moc_DashboardShortcutCard.cpp"
