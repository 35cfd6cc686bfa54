#pragma once

#include <QString>

#include <chrono>
#include <functional>
#include <memory>

namespace PMS {

// Where promise callbacks run. Work submitted to one queue never runs inline in the
// submitting call. The main queue is the Qt main thread's event loop; serial queues
// each have a thread of their own and run their work in submission order; the global
// queues run theirs on a pool, side by side.
class DispatchQueue {
public:
    enum class QualityOfService { Default, Utility, Background };

    virtual ~DispatchQueue() = default;
    virtual void async(std::function<void()> work) = 0;
    // Work is dropped, not run, when the queue goes away before the delay has passed.
    virtual void asyncAfter(std::chrono::nanoseconds delay, std::function<void()> work) = 0;
    virtual QString label() const = 0;

    static std::shared_ptr<DispatchQueue> main();
    static std::shared_ptr<DispatchQueue> serial(const QString &label);
    // Process-wide concurrent queues: a pool of threads each, work in any order.
    static std::shared_ptr<DispatchQueue> global(QualityOfService qos = QualityOfService::Default);
};

using QueuePtr = std::shared_ptr<DispatchQueue>;

} // namespace PMS
