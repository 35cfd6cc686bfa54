/*
 * Lays out the placeholder of an empty list as a column: the icon tile, centred, then a title and
 * a wrapping detail whose lines are centred. There are 22 pixels of padding all round and 8
 * between items.
 */
#include "Tavi_Ruved/screens/controls/EmptyState.h"

#include "Tavi_Ruved/screens/controls/Fonts.h"
#include "Tavi_Ruved/screens/controls/IconTile.h"
#include "Tavi_Ruved/screens/controls/Semantic.h"
#include "Tavi_Ruved/screens/controls/TextLabel.h"

#include <QVBoxLayout>

namespace tavi::screens {

EmptyState::EmptyState(const QString &icon, const QString &title, const QString &detail, QWidget *parent)
    : QWidget(parent),
      m_tile(new IconTile(icon, 18, 42, 0.08, 12)),
      m_title(new TextLabel(title, uiFont(15, QFont::DemiBold), Semantic::label)),
      m_detail(new TextLabel(detail, uiFont(12), Semantic::secondaryLabel))
{
    // The Expanding width lets the placeholder take the whole width, so the centring has room to
    // work.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(padding, padding, padding, padding);
    column->setSpacing(8);
    m_title->setAlignment(Qt::AlignHCenter);
    m_detail->setAlignment(Qt::AlignHCenter);
    column->addWidget(m_tile, 0, Qt::AlignHCenter);
    column->addWidget(m_title);
    column->addWidget(m_detail);
}

} // namespace tavi::screens

#include "moc_EmptyState.cpp"
