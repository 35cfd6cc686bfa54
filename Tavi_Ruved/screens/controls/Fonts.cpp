/*
 * Supplies every font of the screens. It registers the bundled Inter and Quicksand faces on first
 * use and builds pixel-sized, antialiased, unhinted fonts from them.
 */
#include "Tavi_Ruved/screens/controls/Fonts.h"

#include <QFontDatabase>
#include <QStringList>

using namespace Qt::StringLiterals;

namespace tavi::screens {

namespace {
const QStringList bundledFaces{
    u":/fonts/Inter-Regular.otf"_s,  u":/fonts/Inter-Medium.otf"_s,      u":/fonts/Inter-SemiBold.otf"_s,
    u":/fonts/Inter-Bold.otf"_s,     u":/fonts/Quicksand-Regular.ttf"_s, u":/fonts/Quicksand-Medium.ttf"_s,
    u":/fonts/Quicksand-Bold.ttf"_s,
};
}

QString uiFamily()
{
    return u"Inter"_s;
}
QString roundedFamily()
{
    return u"Quicksand"_s;
}

bool loadBundledFonts()
{
    // The lambda runs only on the first call, and the result is kept for every later call, so a
    // face that failed to load is never tried again.
    static const bool loaded = [] {
        bool all = true;
        for (const QString &face : bundledFaces)
            all = QFontDatabase::addApplicationFont(face) >= 0 && all;
        return all;
    }();
    return loaded;
}

QFont uiFont(int px, QFont::Weight weight, bool rounded, qreal tracking)
{
    loadBundledFonts();
    QFont font(rounded ? roundedFamily() : uiFamily());
    font.setPixelSize(px);
    font.setWeight(weight);
    font.setStyleStrategy(QFont::PreferAntialias);
    font.setHintingPreference(QFont::PreferNoHinting);
    // A tracking of zero leaves the face's own letter spacing untouched.
    if (tracking != 0)
        font.setLetterSpacing(QFont::AbsoluteSpacing, tracking);
    return font;
}

} // namespace tavi::screens
