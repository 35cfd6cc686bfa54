#pragma once

#include <QPalette>

namespace tavi::screens {

// The light Fusion look for the whole application, so a dark desktop theme cannot turn
// the text in our fields white on the light cards. Loads the bundled faces and makes the
// UI face the default font.
void applyAppLook();

QPalette lightPalette();

} // namespace tavi::screens
