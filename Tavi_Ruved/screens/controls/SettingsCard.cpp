/*
 * Builds a card whose content layout begins with a header row of icon tile and title. Callers then
 * append rows through bodyLayout, which returns that same content layout, so the header always
 * stays first, 15 px above the body.
 */
#include "Tavi_Ruved/screens/controls/SettingsCard.h"

#include "Tavi_Ruved/screens/controls/AppPalette.h"
#include "Tavi_Ruved/screens/controls/Fonts.h"
#include "Tavi_Ruved/screens/controls/IconTile.h"
#include "Tavi_Ruved/screens/controls/TextLabel.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace tavi::screens {

SettingsCard::SettingsCard(const QString &title, const QString &icon, QWidget *parent)
    : Card(parent),
      m_tile(new IconTile(icon, 12, 28, 0.09, 8)),
      m_title(new TextLabel(title, uiFont(14, QFont::DemiBold, true), AppPalette::ink))
{
    contentLayout()->setSpacing(15);
    auto *header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(9);
    // The tile stays vertically centred against the title, and the title's stretch of 1 takes the
    // remaining width, where the wrapping TextLabel can grow taller.
    header->addWidget(m_tile, 0, Qt::AlignVCenter);
    header->addWidget(m_title, 1);
    contentLayout()->addLayout(header);
}

} // namespace tavi::screens

#include "moc_SettingsCard.cpp"
