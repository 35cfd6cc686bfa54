#pragma once

#include <QColor>
#include <QImage>
#include <QRectF>
#include <QString>

class QPainter;

namespace tavi::screens {

// The screens' symbols, named as the screens name them ("arrow.right", "trash") and drawn
// from the bundled line icons, tinted at run time. A name without a bundled icon draws
// nothing, so the caller's layout stays as it is.
class Icon {
public:
    enum class Weight { regular, medium, semibold };

    // The glyph's side for a symbol set at a text size of fontPx.
    static int symbolPx(int fontPx);
    static bool exists(const QString &symbol);
    // The glyph, glyphPx square at device pixel ratio dpr; a null image for an unknown name.
    static QImage image(const QString &symbol, int glyphPx, const QColor &tint, Weight weight = Weight::regular,
                        qreal dpr = 1);
    // Draws the glyph centred in box.
    static void paint(QPainter &painter, const QRectF &box, const QString &symbol, int glyphPx, const QColor &tint,
                      Weight weight = Weight::regular);
};

} // namespace tavi::screens
