#include "Tavi_Ruved/dictation/realtime/RealtimeLog.h"

namespace tavi {

Q_LOGGING_CATEGORY(lcRealtime, "tavi.realtime")

} // namespace tavi
