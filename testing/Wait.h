#pragma once

#include <QCoroTask>

#include <chrono>
#include <functional>

namespace tavi::testing {

inline constexpr std::chrono::milliseconds kDefaultWaitTimeout = std::chrono::seconds(5);

// Processes events until `condition` holds or `timeout` passes; returns the
// condition's final value. For test functions (not coroutines).
bool waitUntil(std::function<bool()> condition, std::chrono::milliseconds timeout = kDefaultWaitTimeout);

// The same for coroutines: suspends instead of nesting an event loop. The
// condition is polled every few milliseconds.
QCoro::Task<bool> until(std::function<bool()> condition, std::chrono::milliseconds timeout = kDefaultWaitTimeout);

} // namespace tavi::testing
