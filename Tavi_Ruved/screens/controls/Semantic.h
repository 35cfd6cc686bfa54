#pragma once

#include <QColor>

// The desktop-adaptive roles some controls use, frozen at their light values so a dark
// desktop theme cannot reach our light surfaces.
namespace tavi::screens::Semantic {

inline const QColor label = QColor::fromRgbF(0, 0, 0, 0.85f);
inline const QColor secondaryLabel = QColor::fromRgbF(0, 0, 0, 0.50f);
inline const QColor tertiaryLabel = QColor::fromRgbF(0, 0, 0, 0.26f);
inline const QColor separator = QColor::fromRgbF(0, 0, 0, 0.10f);
inline const QColor systemRed = QColor::fromRgbF(1.0f, 0.231f, 0.188f);
inline const QColor systemGreen = QColor::fromRgbF(0.157f, 0.804f, 0.255f);
inline const QColor windowBackground = QColor(0xEC, 0xEC, 0xEC);
// The field fill and outline of the labelled input: "primary" at 0.055 and 0.07.
inline const QColor fieldFill = QColor::fromRgbF(0, 0, 0, 0.055f);
inline const QColor fieldStroke = QColor::fromRgbF(0, 0, 0, 0.07f);

} // namespace tavi::screens::Semantic
