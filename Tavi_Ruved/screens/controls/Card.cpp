/*
 * Builds the one shared card: a vertical content layout padded 17 on every side with no spacing, a
 * rounded fill with a fine border and an inner white highlight, and a shadow that is set up once
 * in the constructor.
 */
#include "Tavi_Ruved/screens/controls/Card.h"

#include "Tavi_Ruved/screens/controls/AppPalette.h"
#include "Tavi_Ruved/screens/controls/ShadowSpec.h"
#include "Tavi_Ruved/screens/controls/Shapes.h"

#include <QPainter>
#include <QVBoxLayout>

namespace tavi::screens {

Card::Card(QWidget *parent) : SurfaceHost(parent), m_layout(new QVBoxLayout(this))
{
    m_layout->setContentsMargins(padding, padding, padding, padding);
    m_layout->setSpacing(0);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    setShadow(this, {AppPalette::shadow, 16, {0, 6}, cornerRadius});
}

void Card::paintSurface(QPainter &painter)
{
    const QRectF r = rect();
    fillRounded(painter, r, cornerRadius, AppPalette::cardFill);
    strokeInside(painter, r, cornerRadius, 0.8, AppPalette::border);
    // The highlight is inset one pixel so it sits just inside the border; its radius of 13 is the
    // outer 14 less that inset.
    strokeInside(painter, r.adjusted(1, 1, -1, -1), 13, 0.6, AppPalette::withAlpha(Qt::white, 0.62));
}

} // namespace tavi::screens

#include "moc_Card.cpp"
