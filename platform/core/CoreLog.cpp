/*
 * Defines the core library's logging category declared in the header.
 */
#include "platform/core/CoreLog.h"

namespace tavi {

Q_LOGGING_CATEGORY(lcCore, "tavi.core")

} // namespace tavi
