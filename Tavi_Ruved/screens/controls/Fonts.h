#pragma once

#include <QFont>

namespace tavi::screens {

// Text sizes the controls name by role rather than by number.
inline constexpr int bodyPx = 13;
inline constexpr int captionPx = 10;
inline constexpr int calloutPx = 12;

// Registers the bundled faces once; later calls do nothing. Returns false when a face
// could not be loaded (the text then falls back to a desktop face).
bool loadBundledFonts();

// Every font of the screens comes from here: sizes are pixels, so the sizes hold at any
// screen density. `rounded` picks the rounded face of titles and large figures;
// `tracking` is extra space after each character, in pixels.
QFont uiFont(int px, QFont::Weight weight = QFont::Normal, bool rounded = false, qreal tracking = 0);

QString uiFamily();
QString roundedFamily();

} // namespace tavi::screens
