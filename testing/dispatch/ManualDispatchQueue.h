#pragma once

#include "Promises/DispatchQueue.h"

#include <chrono>
#include <mutex>
#include <vector>

namespace tavi::testing {

// A queue that runs nothing until the test says so, with its own clock for delayed
// work: proves "never inline" and ordering without timing.
class ManualDispatchQueue : public PMS::DispatchQueue {
public:
    void async(std::function<void()> work) override;
    void asyncAfter(std::chrono::nanoseconds delay, std::function<void()> work) override;
    QString label() const override { return QStringLiteral("manual"); }

    // Runs due work, including work it submits, until none is left; returns how many ran.
    int drain();
    // Moves the clock on (then call drain()).
    void advance(std::chrono::nanoseconds by);
    int pendingCount() const;
    std::chrono::nanoseconds now() const;

private:
    struct Item {
        std::chrono::nanoseconds due;
        unsigned long long order;
        std::function<void()> work;
    };
    mutable std::mutex m_mutex;
    std::vector<Item> m_items;
    std::chrono::nanoseconds m_now{0};
    unsigned long long m_nextOrder = 0;
};

} // namespace tavi::testing
