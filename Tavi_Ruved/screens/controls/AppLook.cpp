/*
 * Builds a fixed light palette and installs it application-wide, together with the Fusion style
 * and the bundled UI font. The active and inactive groups share one colour set, so an unfocused
 * window looks the same as a focused one. The disabled group gets its own greyer fills and
 * translucent black text. applyAppLook sets the style, then the palette, then loads the bundled
 * faces before asking uiFont for the default font.
 */
#include "Tavi_Ruved/screens/controls/AppLook.h"

#include "Tavi_Ruved/screens/controls/AppPalette.h"
#include "Tavi_Ruved/screens/controls/Fonts.h"
#include "Tavi_Ruved/screens/controls/Semantic.h"

#include <QApplication>
#include <QStyleFactory>

using namespace Qt::StringLiterals;

namespace tavi::screens {

QPalette lightPalette()
{
    const QColor text = AppPalette::ink;
    const QColor white(Qt::white);
    QPalette p;
    // The same colours go to both groups, so a window keeps its look when it loses focus.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        p.setColor(group, QPalette::Window, Semantic::windowBackground);
        p.setColor(group, QPalette::WindowText, text);
        p.setColor(group, QPalette::Base, white);
        p.setColor(group, QPalette::AlternateBase, QColor(0xF5, 0xF5, 0xF7));
        p.setColor(group, QPalette::Text, text);
        p.setColor(group, QPalette::Button, QColor(0xF6, 0xF6, 0xF8));
        p.setColor(group, QPalette::ButtonText, text);
        p.setColor(group, QPalette::BrightText, white);
        p.setColor(group, QPalette::Highlight, AppPalette::accent);
        p.setColor(group, QPalette::HighlightedText, white);
        p.setColor(group, QPalette::ToolTipBase, white);
        p.setColor(group, QPalette::ToolTipText, text);
        p.setColor(group, QPalette::PlaceholderText, Semantic::tertiaryLabel);
        p.setColor(group, QPalette::Link, AppPalette::accent);
        p.setColor(group, QPalette::Light, white);
        p.setColor(group, QPalette::Midlight, QColor(0xE4, 0xE4, 0xE8));
        p.setColor(group, QPalette::Mid, QColor(0xB8, 0xB8, 0xBE));
        p.setColor(group, QPalette::Dark, QColor(0x9A, 0x9A, 0xA0));
        p.setColor(group, QPalette::Shadow, QColor(0x60, 0x60, 0x66));
    }
    // This is black at about 35% opacity (0x5A of 255), so disabled text reads grey over any of
    // the light fills.
    const QColor disabledText(0, 0, 0, 0x5A);
    // Only these disabled roles are set; every other disabled role keeps what a
    // default-constructed QPalette holds.
    p.setColor(QPalette::Disabled, QPalette::Window, Semantic::windowBackground);
    p.setColor(QPalette::Disabled, QPalette::Base, QColor(0xF7, 0xF7, 0xF7));
    p.setColor(QPalette::Disabled, QPalette::Button, QColor(0xF0, 0xF0, 0xF2));
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, disabledText);
    p.setColor(QPalette::Disabled, QPalette::Highlight, QColor(0xC8, 0xC8, 0xD0));
    return p;
}

void applyAppLook()
{
    // If Fusion cannot be created, the current style stays and the palette is still installed. The
    // style goes first, since installing a style can reset the application palette.
    if (QStyle *fusion = QStyleFactory::create(u"Fusion"_s))
        QApplication::setStyle(fusion);
    QApplication::setPalette(lightPalette());
    loadBundledFonts();
    QApplication::setFont(uiFont(bodyPx));
}

} // namespace tavi::screens
