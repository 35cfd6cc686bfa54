#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace tavi::testing {

// A clock that only moves when the test says so, for logic that takes its
// time from a `std::function<std::chrono::milliseconds()>`.
class ManualClock {
public:
    explicit ManualClock(std::chrono::milliseconds start = std::chrono::milliseconds(0));

    std::chrono::milliseconds now() const;
    void advance(std::chrono::milliseconds by);
    void set(std::chrono::milliseconds to);

    // The returned function shares this clock's time, so it stays valid (and
    // keeps following advance()/set()) even if it outlives the ManualClock.
    std::function<std::chrono::milliseconds()> source() const;

private:
    std::shared_ptr<std::chrono::milliseconds> m_now;
};

} // namespace tavi::testing
