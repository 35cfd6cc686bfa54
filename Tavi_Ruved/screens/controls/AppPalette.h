#pragma once

#include <QColor>
#include <QLinearGradient>
#include <QRectF>

// The window's fixed light colours. They never follow the desktop's theme.
namespace tavi::screens::AppPalette {

inline const QColor accent = QColor::fromRgbF(0.42f, 0.33f, 0.94f);
inline const QColor accentDeep = QColor::fromRgbF(0.33f, 0.25f, 0.84f);
inline const QColor pickerTint = accent;
inline const QColor backdropBase = QColor::fromRgbF(0.969f, 0.97f, 0.978f);
inline const QColor sidebarBackground = QColor::fromRgbF(0.951f, 0.951f, 0.963f, 0.92f);
inline const QColor notesListBackground = QColor::fromRgbF(0.956f, 0.957f, 0.969f);
inline const QColor notesPanelFill = QColor::fromRgbF(0.995f, 0.995f, 0.997f);
inline const QColor notesPanelBorder = QColor::fromRgbF(0, 0, 0, 0.055f);
inline const QColor noteRowSelection = QColor::fromRgbF(0.42f, 0.33f, 0.94f, 0.085f);
inline const QColor cardFill = QColor::fromRgbF(0.996f, 0.996f, 0.999f, 0.94f);
inline const QColor subtleFill = QColor::fromRgbF(0, 0, 0, 0.037f);
inline const QColor editorBackground = QColor::fromRgbF(0.992f, 0.99f, 0.982f);
inline const QColor editorToolbarBackground = QColor::fromRgbF(0.978f, 0.975f, 0.964f);
inline const QColor sidebarSelection = QColor::fromRgbF(0.42f, 0.33f, 0.94f, 0.095f);
inline const QColor border = QColor::fromRgbF(0, 0, 0, 0.07f);
inline const QColor ink = QColor::fromRgbF(0.105f, 0.1f, 0.125f);
inline const QColor secondaryInk = QColor::fromRgbF(0, 0, 0, 0.57f);
inline const QColor shadow = QColor::fromRgbF(0, 0, 0, 0.045f);

// The other window pieces' names for the same colours.
inline const QColor &mutedInk = secondaryInk;
inline const QColor &panel = cardFill;
inline const QColor &hairline = border;

// `base` with opacity `alpha`, for the many "accent at 0.1" fills.
QColor withAlpha(const QColor &base, qreal alpha);

// Both run from the rect's top-left to its bottom-right corner in logical pixels, so the
// colour bands stay perpendicular to the diagonal on any aspect ratio.
QLinearGradient accentGradient(const QRectF &rect);
QLinearGradient heroGradient(const QRectF &rect);
inline QLinearGradient introGradient(const QRectF &rect)
{
    return heroGradient(rect);
}

} // namespace tavi::screens::AppPalette
