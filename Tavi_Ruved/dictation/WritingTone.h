#pragma once

#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QString>

#include <optional>

namespace tavi {

// How the clean-up should sound. The raw values are stored and sent to the backend.
enum class WritingTone { casual, normal, formal };

QString rawValue(WritingTone tone);
// Exact match of a raw value only; "Normal" or "" give nothing.
std::optional<WritingTone> writingToneFromRawValue(QStringView text);
// In declaration order, for the settings screen.
QList<WritingTone> allWritingTones();

// The "style" object the backend's clean-up and generate requests carry for the tone.
QJsonObject cleanupStyle(WritingTone tone);

} // namespace tavi

Q_DECLARE_METATYPE(tavi::WritingTone)
