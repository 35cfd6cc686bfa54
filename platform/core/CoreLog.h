#pragma once

#include <QLoggingCategory>

namespace tavi {

// The core library's one logging category, "tavi.core".
Q_DECLARE_LOGGING_CATEGORY(lcCore)

} // namespace tavi
