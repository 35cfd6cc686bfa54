#pragma once

#include <QLoggingCategory>

namespace tavi {

// The controller's one logging category, "tavi.dictation.controller", shared by the
// parts it is built from so that one filter rule shows them all.
Q_DECLARE_LOGGING_CATEGORY(lcController)

} // namespace tavi
