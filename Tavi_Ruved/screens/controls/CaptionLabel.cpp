/*
 * Stacks a size-15 demi-bold title over a secondary-coloured detail line in a column with no
 * margins, so the enclosing layout decides the outer spacing. The caller picks the detail's font
 * size and the gap between the two lines.
 */
#include "Tavi_Ruved/screens/controls/CaptionLabel.h"

#include "Tavi_Ruved/screens/controls/Fonts.h"
#include "Tavi_Ruved/screens/controls/Semantic.h"
#include "Tavi_Ruved/screens/controls/TextLabel.h"

#include <QVBoxLayout>

namespace tavi::screens {

CaptionLabel::CaptionLabel(const QString &title, const QString &detail, int detailSize, int spacing, QWidget *parent)
    : QWidget(parent),
      m_title(new TextLabel(title, uiFont(15, QFont::DemiBold), Semantic::label)),
      m_detail(new TextLabel(detail, uiFont(detailSize), Semantic::secondaryLabel))
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(spacing);
    column->addWidget(m_title);
    column->addWidget(m_detail);
}

} // namespace tavi::screens

#include "moc_CaptionLabel.cpp"
