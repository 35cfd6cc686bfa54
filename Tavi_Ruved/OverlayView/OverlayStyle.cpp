/*
 * Turns a size in logical pixels into a system font through the primary screen's dpi, falling back
 * to 96 without a screen.
 */
#include "Tavi_Ruved/OverlayView/OverlayStyle.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QScreen>

namespace tavi {

QFont OverlayStyle::font(qreal pixelSize, QFont::Weight weight)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    const QScreen *screen = QGuiApplication::primaryScreen();
    const qreal dpi = screen ? screen->logicalDotsPerInchY() : 96;
    // Points are 1/72 inch: 12 px at 96 dpi gives 12 × 72 / 96 = 9 pt, which renders as 12 px.
    font.setPointSizeF(pixelSize * 72.0 / dpi);
    font.setWeight(weight);
    return font;
}

} // namespace tavi
