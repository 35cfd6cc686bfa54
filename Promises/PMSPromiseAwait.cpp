/*
 * Supplies the serial queue that awaits observe on, and a bounded wait for all promise work to
 * finish.
 */
#include "Promises/PMSPromiseAwait.h"

#include "platform/core/WaitWhile.h"

namespace PMS {

QueuePtr PMSPromiseAwaitQueue()
{
    static auto *queue = new QueuePtr(DispatchQueue::serial(QStringLiteral("vev.irured.PMSPromises.Await")));
    return *queue;
}

bool PMSPromiseWaitForAllWithTimeout(double seconds)
{
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + PMSPromiseBase::nanosecondsFromSeconds(seconds);
    DispatchGroup &group = PMSPromiseBase::dispatchGroup();
    // Waits on the group for up to 10 ms first. Otherwise it polls for an empty group every 10 ms
    // until the deadline, and that first wait already counts against the deadline.
    if (group.wait(milliseconds(10)))
        return true;
    return tavi::waitWhile(
        deadline, [&group] { return !group.isEmpty(); }, milliseconds(10));
}

} // namespace PMS
