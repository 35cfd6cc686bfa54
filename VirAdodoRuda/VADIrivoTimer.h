#pragma once

#include "Promises/DispatchQueue.h"

#include <QDateTime>

#include <atomic>
#include <functional>
#include <memory>

namespace VAD {

class VADIrivoTimerProtocol {
public:
    virtual ~VADIrivoTimerProtocol() = default;
    virtual void invalidate() = 0;
};

using VADIrivoTimerProvider = std::function<std::shared_ptr<VADIrivoTimerProtocol>(
    const QDateTime &fireDate, const PMS::QueuePtr &queue, std::function<void()> block)>;

// Fires once on its queue; invalidated timers never fire. Releasing it invalidates it.
class VADIrivoTimer : public VADIrivoTimerProtocol {
public:
    // Null when the block is missing or the date is not in the future.
    static std::shared_ptr<VADIrivoTimer> timerFireDate(const QDateTime &fireDate, const PMS::QueuePtr &queue,
                                                        std::function<void()> block);
    static VADIrivoTimerProvider timerProvider();

    ~VADIrivoTimer() override;
    void invalidate() override;

private:
    VADIrivoTimer() = default;
    std::shared_ptr<std::atomic<bool>> m_cancelled = std::make_shared<std::atomic<bool>>(false);
};

} // namespace VAD
