/*
 * Bounds the exit-time wait for pending keyring writes, returning true once they are written and
 * logging the timeout otherwise.
 */
#include "Tavi_Ruved/app/ExitFlush.h"

#include "platform/core/EventLog.h"
#include "platform/core/Keychain.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcExit, "tavi.app.exit")

using namespace Qt::StringLiterals;

namespace tavi {

bool flushBeforeExit(std::chrono::milliseconds keychainTimeout)
{
    if (keychainWaitForPendingWrites(keychainTimeout))
        return true;
    // Records the wait that was allowed, 3000 ms with the default.
    log::event(lcExit(), u"keychain_writes_abandoned", {{u"waited_ms"_s, qint64(keychainTimeout.count())}});
    return false;
}

} // namespace tavi
