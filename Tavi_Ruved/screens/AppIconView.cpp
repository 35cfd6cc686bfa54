/*
 * Paints the application's window icon clipped to a continuous rounded square of the given side.
 * With no window icon set, it fills the square with the accent gradient and draws a white
 * microphone glyph half the side wide.
 */
#include "Tavi_Ruved/screens/AppIconView.h"

#include "Tavi_Ruved/screens/controls/AppPalette.h"
#include "Tavi_Ruved/screens/controls/Icon.h"
#include "Tavi_Ruved/screens/controls/Shapes.h"

#include <QGuiApplication>
#include <QIcon>
#include <QPainter>

using namespace Qt::StringLiterals;

namespace tavi::screens {

AppIconView::AppIconView(int side, qreal cornerRadius, QWidget *parent) : QWidget(parent), m_radius(cornerRadius)
{
    setFixedSize(side, side);
}

void AppIconView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.setClipPath(continuousRoundedRect(rect(), m_radius));
    const QIcon icon = QGuiApplication::windowIcon();
    if (!icon.isNull()) {
        // The pixmap is asked for at the device pixel ratio, so it stays sharp on scaled screens.
        p.drawPixmap(rect(), icon.pixmap(size(), devicePixelRatioF()));
        return;
    }
    p.fillRect(rect(), AppPalette::accentGradient(rect()));
    Icon::paint(p, rect(), u"mic.fill"_s, int(width() * 0.5), Qt::white);
}

} // namespace tavi::screens

#include "moc_AppIconView.cpp"
