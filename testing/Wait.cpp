/*
 * Two ways to wait for a condition: waitUntil runs Qt's event loop through QTest::qWaitFor, and
 * until suspends a coroutine, polling every 5 ms.
 */
#include "testing/Wait.h"

#include <QCoroTimer>
#include <QDeadlineTimer>
#include <QTest>

namespace tavi::testing {

namespace {
constexpr std::chrono::milliseconds kPollInterval(5);
}

bool waitUntil(std::function<bool()> condition, std::chrono::milliseconds timeout)
{
    return QTest::qWaitFor([&condition] { return condition(); }, static_cast<int>(timeout.count()));
}

QCoro::Task<bool> until(std::function<bool()> condition, std::chrono::milliseconds timeout)
{
    QDeadlineTimer deadline(timeout);
    while (!condition()) {
        if (deadline.hasExpired()) {
            // Checked once more at the deadline, so a condition that became true during the last
            // sleep still counts.
            co_return condition();
        }
        co_await QCoro::sleepFor(kPollInterval);
    }
    co_return true;
}

} // namespace tavi::testing
