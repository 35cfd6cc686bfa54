/*
 * Counts outstanding work under one mutex: enter adds one, leave takes one and wakes every waiter
 * once the count is zero or less, and wait and isEmpty treat that as drained.
 */
#include "Promises/DispatchGroup.h"

namespace PMS {

void DispatchGroup::enter()
{
    std::lock_guard lock(m_mutex);
    ++m_count;
}

void DispatchGroup::leave()
{
    {
        std::lock_guard lock(m_mutex);
        --m_count;
        if (m_count > 0)
            return;
    }
    m_drained.notify_all();
}

bool DispatchGroup::wait(std::chrono::nanoseconds timeout)
{
    std::unique_lock lock(m_mutex);
    return m_drained.wait_for(lock, timeout, [this] { return m_count <= 0; });
}

bool DispatchGroup::isEmpty() const
{
    std::lock_guard lock(m_mutex);
    return m_count <= 0;
}

} // namespace PMS
