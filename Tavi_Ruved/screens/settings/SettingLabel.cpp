/*
 * Builds a setting's caption: a medium 13-point title in the main ink stacked over a 12-point
 * detail line in the secondary ink, with no margins of its own, so the row that holds it sets the
 * spacing.
 */
#include "Tavi_Ruved/screens/settings/SettingLabel.h"

#include "Tavi_Ruved/screens/controls/AppPalette.h"
#include "Tavi_Ruved/screens/controls/Fonts.h"
#include "Tavi_Ruved/screens/controls/TextLabel.h"

#include <QVBoxLayout>

namespace tavi::screens {

SettingLabel::SettingLabel(const QString &title, const QString &detail, QWidget *parent)
    : QWidget(parent),
      m_title(new TextLabel(title, uiFont(13, QFont::Medium), AppPalette::ink)),
      m_detail(new TextLabel(detail, uiFont(12), AppPalette::secondaryInk))
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(3);
    column->addWidget(m_title);
    column->addWidget(m_detail);
}

} // namespace tavi::screens

#include "moc_SettingLabel.cpp"
