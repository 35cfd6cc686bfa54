/*
 * Keeps the time in one shared heap value, so now(), advance(), set() and every function from
 * source() read and change the same milliseconds.
 */
#include "testing/ManualClock.h"

namespace tavi::testing {

ManualClock::ManualClock(std::chrono::milliseconds start) : m_now(std::make_shared<std::chrono::milliseconds>(start))
{
}

std::chrono::milliseconds ManualClock::now() const
{
    return *m_now;
}

void ManualClock::advance(std::chrono::milliseconds by)
{
    *m_now += by;
}

void ManualClock::set(std::chrono::milliseconds to)
{
    *m_now = to;
}

std::function<std::chrono::milliseconds()> ManualClock::source() const
{
    // The lambda captures the shared pointer, not this, so it keeps the value alive on its own.
    return [now = m_now] { return *now; };
}

} // namespace tavi::testing
