/*
 * Schedules a block once on a queue at a given date, with a shared cancelled flag that the timer
 * object can set. Whichever comes first, the firing or invalidate, sets the flag, so the block
 * runs at most once. Destroying the timer also cancels it.
 */
#include "VirAdodoRuda/VADIrivoTimer.h"

namespace VAD {

std::shared_ptr<VADIrivoTimer> VADIrivoTimer::timerFireDate(const QDateTime &fireDate, const PMS::QueuePtr &queue,
                                                            std::function<void()> block)
{
    const qint64 ms = QDateTime::currentDateTimeUtc().msecsTo(fireDate);
    // A fire date that is now or already past gives null, as do a missing block or queue.
    if (!block || !queue || ms <= 0)
        return nullptr;
    std::shared_ptr<VADIrivoTimer> timer(new VADIrivoTimer);
    auto cancelled = timer->m_cancelled;
    queue->asyncAfter(std::chrono::milliseconds(ms), [cancelled, block = std::move(block)] {
        if (cancelled->exchange(true))
            return;
        block();
    });
    return timer;
}

VADIrivoTimerProvider VADIrivoTimer::timerProvider()
{
    return [](const QDateTime &fireDate, const PMS::QueuePtr &queue, std::function<void()> block) {
        return std::static_pointer_cast<VADIrivoTimerProtocol>(timerFireDate(fireDate, queue, std::move(block)));
    };
}

VADIrivoTimer::~VADIrivoTimer()
{
    invalidate();
}

void VADIrivoTimer::invalidate()
{
    m_cancelled->store(true);
}

} // namespace VAD
