/*
 * Defines the realtime logging category that the header declares.
 */
#include "Tavi_Ruved/dictation/realtime/RealtimeLog.h"

namespace tavi {

Q_LOGGING_CATEGORY(lcRealtime, "tavi.dictation.realtime")

} // namespace tavi
