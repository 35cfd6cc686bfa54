#pragma once

#include <QMetaType>

namespace tavi {

// Where a dictation's text goes: the front application, a new note, or (for a spoken
// instruction) the front application after the backend composed it.
enum class DictationTarget { insertion, note, instruction };

} // namespace tavi

Q_DECLARE_METATYPE(tavi::DictationTarget)
