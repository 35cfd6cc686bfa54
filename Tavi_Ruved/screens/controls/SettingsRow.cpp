/*
 * Lays out one settings line: the leading widget takes stretch, then comes a spacer of at least
 * minimumGap, then the optional accessory centred vertically. The text constructor wraps the label
 * in a TextLabel and delegates to the widget constructor.
 */
#include "Tavi_Ruved/screens/controls/SettingsRow.h"

#include "Tavi_Ruved/screens/controls/AppPalette.h"
#include "Tavi_Ruved/screens/controls/Fonts.h"
#include "Tavi_Ruved/screens/controls/TextLabel.h"

#include <QHBoxLayout>

namespace tavi::screens {

SettingsRow::SettingsRow(const QString &label, QWidget *accessory, QWidget *parent)
    : SettingsRow(new TextLabel(label, uiFont(13, QFont::Medium), AppPalette::ink), accessory, parent)
{
}

SettingsRow::SettingsRow(QWidget *leading, QWidget *accessory, QWidget *parent)
    : QWidget(parent),
      m_leading(leading),
      m_accessory(accessory)
{
    auto *row = new QHBoxLayout(this);
    // The 6 px top and bottom margins apply in addition to the 56 px minimum height set below.
    row->setContentsMargins(0, 6, 0, 6);
    row->setSpacing(16);
    row->addWidget(leading, 1);
    // The Minimum policy lets the spacer grow but never drop below 20 px, so a wide accessory
    // cannot squeeze up against the label.
    row->addSpacerItem(new QSpacerItem(minimumGap, 0, QSizePolicy::Minimum, QSizePolicy::Minimum));
    // A null accessory is allowed; the row then holds only the label and the spacer.
    if (accessory)
        row->addWidget(accessory, 0, Qt::AlignVCenter);
    setMinimumHeight(minimumRowHeight);
}

} // namespace tavi::screens

#include "moc_SettingsRow.cpp"
