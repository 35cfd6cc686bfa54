/*
 * Keeps one process-wide, replaceable time source behind a mutex; with none set, now() reads the
 * system clock in UTC.
 */
#include "Odavu/ODRClock.h"

#include <mutex>

namespace {
std::mutex &clockMutex()
{
    static std::mutex m;
    return m;
}
std::function<QDateTime()> &clockFunction()
{
    static std::function<QDateTime()> f;
    return f;
}
} // namespace

QDateTime ODRClock::now()
{
    std::function<QDateTime()> f;
    {
        // Copies under the lock and calls outside it, so the function may itself call
        // setNowFunction without deadlock.
        std::lock_guard lock(clockMutex());
        f = clockFunction();
    }
    return f ? f() : QDateTime::currentDateTimeUtc();
}

void ODRClock::setNowFunction(std::function<QDateTime()> now)
{
    std::lock_guard lock(clockMutex());
    clockFunction() = std::move(now);
}
