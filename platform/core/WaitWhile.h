#pragma once

#include <chrono>
#include <functional>

class QObject;

namespace tavi {

// Any steady moment, also one a floating-point number of seconds away.
using WaitDeadline = std::chrono::time_point<std::chrono::steady_clock, std::chrono::duration<double, std::nano>>;

// Blocks while `busy` holds, at most until `deadline`; true when it stopped holding in
// time. On the main thread the event loop turns meanwhile, since what is waited for
// usually needs it: the thread sleeps there until an event comes or `slice` is over,
// and looks again after each. Any other thread sleeps `slice` between looks. `busy` is
// asked first, so nothing left to wait for returns true at once.
bool waitWhile(WaitDeadline deadline, const std::function<bool()> &busy,
               std::chrono::milliseconds slice = std::chrono::milliseconds(1));

// Runs `work` on the thread of `context` and blocks until it has run, at most `limit`;
// true when it ran in time. Work that misses the limit still runs once that thread gets
// to it, so it may only touch what outlives the wait. Never from `context`'s own thread:
// the work could not run before the limit had passed.
bool runOnWithin(QObject *context, std::function<void()> work, std::chrono::milliseconds limit);

} // namespace tavi
