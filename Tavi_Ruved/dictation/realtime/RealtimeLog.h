#pragma once

#include <QLoggingCategory>

namespace tavi {

// The realtime library's one logging category, "tavi.dictation.realtime".
Q_DECLARE_LOGGING_CATEGORY(lcRealtime)

} // namespace tavi
