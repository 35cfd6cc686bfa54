/*
 * Holds submitted work with a due time on a virtual clock and runs it only inside drain():
 * earliest due first, and in submission order among equal due times. The clock moves only through
 * advance(). One mutex guards the items and the clock, so work can be submitted from other threads
 * while a test drains.
 */
#include "testing/dispatch/ManualDispatchQueue.h"

#include <algorithm>

namespace tavi::testing {

void ManualDispatchQueue::async(std::function<void()> work)
{
    asyncAfter(std::chrono::nanoseconds(0), std::move(work));
}

void ManualDispatchQueue::asyncAfter(std::chrono::nanoseconds delay, std::function<void()> work)
{
    std::lock_guard lock(m_mutex);
    // The due time is fixed at submission from the current virtual time; advancing the clock later
    // does not move it.
    m_items.push_back({m_now + delay, m_nextOrder++, std::move(work)});
}

int ManualDispatchQueue::drain()
{
    int ran = 0;
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(m_mutex);
            auto next = m_items.end();
            for (auto it = m_items.begin(); it != m_items.end(); ++it) {
                if (it->due > m_now)
                    continue;
                if (next == m_items.end() || it->due < next->due || (it->due == next->due && it->order < next->order))
                    next = it;
            }
            if (next == m_items.end())
                return ran;
            work = std::move(next->work);
            m_items.erase(next);
        }
        // Runs outside the lock, so the work may submit more; new work that is already due runs in
        // this same drain.
        work();
        ++ran;
    }
}

void ManualDispatchQueue::advance(std::chrono::nanoseconds by)
{
    std::lock_guard lock(m_mutex);
    m_now += by;
}

int ManualDispatchQueue::pendingCount() const
{
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_items.size());
}

std::chrono::nanoseconds ManualDispatchQueue::now() const
{
    std::lock_guard lock(m_mutex);
    return m_now;
}

} // namespace tavi::testing
