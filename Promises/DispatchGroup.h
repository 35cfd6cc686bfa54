#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace PMS {

// Counts outstanding work; waiting returns once the count is back to zero.
class DispatchGroup {
public:
    void enter();
    void leave();
    // True when the group drained within the timeout.
    bool wait(std::chrono::nanoseconds timeout);
    bool isEmpty() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_drained;
    long m_count = 0;
};

} // namespace PMS
