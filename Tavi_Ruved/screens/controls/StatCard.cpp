/*
 * Builds a statistic card with a top row of icon tile, stretch and right-aligned caption, followed
 * by the large figure and a detail line. The caption is upper-cased once at construction with the
 * current locale, so captionLabel holds that upper-case form rather than the title as passed.
 */
#include "Tavi_Ruved/screens/controls/StatCard.h"

#include "Tavi_Ruved/screens/controls/AppPalette.h"
#include "Tavi_Ruved/screens/controls/Fonts.h"
#include "Tavi_Ruved/screens/controls/IconTile.h"
#include "Tavi_Ruved/screens/controls/Semantic.h"
#include "Tavi_Ruved/screens/controls/TextLabel.h"

#include <QHBoxLayout>
#include <QLocale>
#include <QVBoxLayout>

namespace tavi::screens {

StatCard::StatCard(const QString &title, const QString &value, const QString &detail, const QString &icon,
                   QWidget *parent)
    : Card(parent),
      m_tile(new IconTile(icon, 13, 30, 0.09, 9)),
      m_caption(
          new TextLabel(QLocale().toUpper(title), uiFont(11, QFont::DemiBold, false, 0.5), AppPalette::secondaryInk)),
      m_value(new TextLabel(value, uiFont(27, QFont::Bold, true, -0.4), AppPalette::ink)),
      m_detail(new TextLabel(detail, uiFont(12), Semantic::secondaryLabel))
{
    contentLayout()->setSpacing(10);
    auto *top = new QHBoxLayout;
    top->setContentsMargins(0, 0, 0, 0);
    top->addWidget(m_tile);
    // The stretch pushes the caption against the right edge whatever the tile's width.
    top->addStretch(1);
    m_caption->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    top->addWidget(m_caption);
    contentLayout()->addLayout(top);
    contentLayout()->addWidget(m_value);
    contentLayout()->addWidget(m_detail);
}

} // namespace tavi::screens

#include "moc_StatCard.cpp"
