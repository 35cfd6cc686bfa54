/*
 * Places an icon tile on the left, vertically centred, beside a title stacked over a detail, with
 * no outer margins.
 */
#include "Tavi_Ruved/screens/controls/FeatureRow.h"

#include "Tavi_Ruved/screens/controls/Fonts.h"
#include "Tavi_Ruved/screens/controls/IconTile.h"
#include "Tavi_Ruved/screens/controls/Semantic.h"
#include "Tavi_Ruved/screens/controls/TextLabel.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace tavi::screens {

FeatureRow::FeatureRow(const QString &icon, const QString &title, const QString &detail, QWidget *parent)
    : QWidget(parent),
      m_tile(new IconTile(icon, 16, 34, 0.1, 10)),
      m_title(new TextLabel(title, uiFont(14, QFont::DemiBold), Semantic::label)),
      m_detail(new TextLabel(detail, uiFont(12), Semantic::secondaryLabel))
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    row->addWidget(m_tile, 0, Qt::AlignVCenter);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(m_title);
    texts->addWidget(m_detail);
    // Stretch 1 gives the text column all the spare width, so the fixed-size tile stays at the
    // leading edge.
    row->addLayout(texts, 1);
}

} // namespace tavi::screens

#include "moc_FeatureRow.cpp"
