/*
 * Keeps process-wide promise state: a default dispatch queue, which starts as the main queue and
 * can be swapped under a mutex, and one dispatch group that counts scheduled work. The scheduling
 * helpers tie each closure to a ticket, so the group is entered when work is queued and left when
 * that work is released.
 */
#include "Promises/PMSPromiseBase.h"

#include <cmath>
#include <mutex>

namespace PMS {

namespace {
std::mutex g_defaultQueueMutex;
// The main queue is fetched on first use; callers must hold g_defaultQueueMutex while reading or
// replacing the slot.
QueuePtr &defaultQueueSlot()
{
    static QueuePtr queue = DispatchQueue::main();
    return queue;
}

// Leaves the group when the last copy of the scheduled work is destroyed, whether it
// ran or was dropped by a queue that went away.
struct GroupTicket {
    GroupTicket() { PMSPromiseBase::dispatchGroup().enter(); }
    ~GroupTicket() { PMSPromiseBase::dispatchGroup().leave(); }
    GroupTicket(const GroupTicket &) = delete;
    GroupTicket &operator=(const GroupTicket &) = delete;
};
} // namespace

QueuePtr PMSPromiseBase::defaultDispatchQueue()
{
    std::lock_guard lock(g_defaultQueueMutex);
    return defaultQueueSlot();
}

void PMSPromiseBase::setDefaultDispatchQueue(QueuePtr queue)
{
    requireParameter(queue != nullptr, "queue");
    std::lock_guard lock(g_defaultQueueMutex);
    defaultQueueSlot() = std::move(queue);
}

DispatchGroup &PMSPromiseBase::dispatchGroup()
{
    static auto *group = new DispatchGroup;
    return *group;
}

void PMSPromiseBase::requireParameter(bool satisfied, const char *name)
{
    if (!satisfied)
        throw PMSProgrammingError(std::string("Invalid parameter not satisfying: ") + name);
}

void PMSPromiseBase::dispatchInGroup(const QueuePtr &queue, std::function<void()> work)
{
    // The ticket is shared rather than copied because it is non-copyable and the queue may copy
    // the closure; the group is left only once every copy is gone.
    auto ticket = std::make_shared<GroupTicket>();
    queue->async([ticket, work = std::move(work)] { work(); });
}

void PMSPromiseBase::dispatchInGroupAfter(const QueuePtr &queue, std::chrono::nanoseconds delay,
                                          std::function<void()> work)
{
    auto ticket = std::make_shared<GroupTicket>();
    queue->asyncAfter(delay, [ticket, work = std::move(work)] { work(); });
}

std::chrono::nanoseconds PMSPromiseBase::nanosecondsFromSeconds(double seconds)
{
    // The negated test also sends NaN and negative values to zero; 1.5 gives 1500000000 ns, while
    // 1e-10 truncates to 0.
    if (!(seconds > 0))
        return std::chrono::nanoseconds(0);
    return std::chrono::nanoseconds(static_cast<long long>(std::trunc(seconds * 1e9)));
}

} // namespace PMS
