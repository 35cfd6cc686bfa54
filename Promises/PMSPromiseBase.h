#pragma once

#include "Promises/DispatchGroup.h"
#include "Promises/DispatchQueue.h"

#include "platform/core/Error.h"

#include <QString>

#include <stdexcept>

namespace PMS {

using tavi::Error;

inline const QString kPMSPromiseErrorDomain = QStringLiteral("vev.irured.PMSPromises.Error");
enum PMSPromiseErrorCode : qint64 {
    PMSPromiseErrorCodeTimedOut = 1,
    PMSPromiseErrorCodeValidationFailure = 2,
};

// "Fulfilled with no value".
struct PMSVoid {
    bool operator==(const PMSVoid &) const = default;
};

// A caller broke a promise operator's contract (a missing queue or callback).
class PMSProgrammingError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// What every promise shares: the default queue and the one group that counts all
// pending promises and scheduled callbacks, so a test can wait for promise work.
class PMSPromiseBase {
public:
    static QueuePtr defaultDispatchQueue();
    static void setDefaultDispatchQueue(QueuePtr queue);
    static DispatchGroup &dispatchGroup();
    static void noop() {}

    // Throws "Invalid parameter not satisfying: <name>" unless `satisfied`.
    static void requireParameter(bool satisfied, const char *name);
    // Runs `work` on the queue as part of the group; the group is left also when the
    // queue goes away without running it.
    static void dispatchInGroup(const QueuePtr &queue, std::function<void()> work);
    static void dispatchInGroupAfter(const QueuePtr &queue, std::chrono::nanoseconds delay, std::function<void()> work);
    // Seconds to whole nanoseconds, by truncation.
    static std::chrono::nanoseconds nanosecondsFromSeconds(double seconds);
};

} // namespace PMS
