/*
 * Runs the background refresh loop. A refresh result picks a date, and a timer or an immediate
 * task on the serial queue calls refresh(). refresh() calls the handler, whose completion feeds
 * its result back through updateWithRefreshResult to choose the next date. The mutex guards the
 * handler, the pending timer, the retry count and the initial result, while scheduling and handler
 * calls run outside it. Queued blocks hold only weak pointers, so the object must be owned by a
 * shared_ptr or weak_from_this is empty and no refresh ever runs.
 */
#include "VirAdodoRuda/VADIrivoTokenRefresher.h"

#include <QRandomGenerator>

#include <cmath>

namespace VAD {

// Empty date or random providers fall back to the UTC clock and Qt's global generator, so callers
// may pass empty functions.
VADIrivoTokenRefresher::VADIrivoTokenRefresher(const VADIrivoTokenRefreshResult &refreshResult,
                                               VADIrivoTimerProvider timerProvider,
                                               std::shared_ptr<VADIrivoSettingsProtocol> settings,
                                               DateProvider dateProvider, RandomProvider randomProvider)
    : m_refreshQueue(PMS::DispatchQueue::serial(QStringLiteral("com.zuvaroda.VADIrivoTokenRefresher"))),
      m_settings(std::move(settings)),
      m_timerProvider(std::move(timerProvider)),
      m_initialRefreshResult(refreshResult),
      m_dateProvider(dateProvider ? std::move(dateProvider) : [] { return QDateTime::currentDateTimeUtc(); }),
      m_randomProvider(randomProvider ? std::move(randomProvider)
                                      : [] { return QRandomGenerator::global()->generate(); })
{
}

VADIrivoTokenRefresher::VADIrivoTokenRefresher(const VADIrivoTokenRefreshResult &refreshResult,
                                               std::shared_ptr<VADIrivoSettingsProtocol> settings)
    : VADIrivoTokenRefresher(refreshResult, VADIrivoTimer::timerProvider(), std::move(settings))
{
}

VADIrivoTokenRefresher::~VADIrivoTokenRefresher()
{
    cancelTimer();
}

VADIrivoTokenRefreshBlock VADIrivoTokenRefresher::tokenRefreshHandler() const
{
    std::lock_guard lock(m_mutex);
    return m_tokenRefreshHandler;
}

void VADIrivoTokenRefresher::setTokenRefreshHandler(VADIrivoTokenRefreshBlock handler)
{
    std::optional<VADIrivoTokenRefreshResult> initial;
    {
        std::lock_guard lock(m_mutex);
        m_tokenRefreshHandler = handler;
        // The first non-null handler takes the initial result out, so that result is scheduled
        // exactly once. A null handler leaves it waiting for a later one.
        if (handler)
            initial = std::exchange(m_initialRefreshResult, std::nullopt);
    }
    // Scheduling runs after the lock is released, because scheduleRefreshAtDate locks the same
    // non-recursive mutex.
    if (initial)
        scheduleWithTokenRefreshResult(*initial);
}

qint64 VADIrivoTokenRefresher::retryCount() const
{
    std::lock_guard lock(m_mutex);
    return m_retryCount;
}

void VADIrivoTokenRefresher::updateWithRefreshResult(const VADIrivoTokenRefreshResult &result)
{
    {
        std::lock_guard lock(m_mutex);
        // Counts consecutive failures. Both Success and Never reset it, so backoff grows only
        // across an unbroken run of failures.
        if (result.status() == VADIrivoTokenRefreshStatus::Failure)
            ++m_retryCount;
        else
            m_retryCount = 0;
    }
    scheduleWithTokenRefreshResult(result);
}

void VADIrivoTokenRefresher::scheduleWithTokenRefreshResult(const VADIrivoTokenRefreshResult &result)
{
    // With auto-refresh off, nothing new is scheduled and any pending timer is left as it is.
    // refresh() checks the setting again when it fires.
    if (!m_settings->isTokenAutoRefreshEnabled())
        return;
    scheduleRefreshAtDate(nextRefreshDateWithTokenRefreshResult(result));
}

QDateTime VADIrivoTokenRefresher::nextRefreshDateWithTokenRefreshResult(const VADIrivoTokenRefreshResult &result) const
{
    const QDateTime now = m_dateProvider();
    switch (result.status()) {
    case VADIrivoTokenRefreshStatus::Never: return now;
    case VADIrivoTokenRefreshStatus::Failure:
        // The retry count is read after updateWithRefreshResult raised it, so the first failure
        // waits about 30 s (30.999 s with a random value of 999). An initial Failure passed
        // through setTokenRefreshHandler finds the count at 0 and gets no wait.
        return now.addMSecs(qint64(std::llround(backoffTimeForRetryCount(retryCount(), m_randomProvider()) * 1000.0)));
    case VADIrivoTokenRefreshStatus::Success: break;
    }
    // Example: a token received at R with a one-hour lifetime gives R + 1800 s + 300 s = R + 35
    // min. A 5-minute lifetime gives R + 450 s, which is then capped to the expiry at R + 300 s. A
    // negative span counts as zero.
    const qint64 lifetimeMs = std::max<qint64>(0, result.tokenReceivedAtDate().msecsTo(result.tokenExpirationDate()));
    const QDateTime candidate = result.tokenReceivedAtDate().addMSecs(lifetimeMs / 2 + qint64(kExpiryMargin * 1000));
    QDateTime date = std::min(candidate, result.tokenExpirationDate());
    // The one-minute floor is applied last, so it wins over the expiry cap: a token that expires
    // in 30 s is refreshed one minute from now.
    const QDateTime earliest = now.addMSecs(qint64(kMinimumRefreshDelay * 1000));
    if (date < earliest)
        date = earliest;
    return date;
}

double VADIrivoTokenRefresher::randomMilliseconds(quint32 random)
{
    // Maps any 32-bit value to 0.000 through 0.999 s of jitter; 999 gives 0.999 and 1000 gives 0.
    return double(random % 1000) * 0.001;
}

double VADIrivoTokenRefresher::backoffTimeForRetryCount(qint64 retryCount, quint32 random)
{
    // A zero or negative count means there has been no failure yet, so there is no wait.
    if (retryCount <= 0)
        return 0;
    // Capped before the power can overflow; the cap is reached long before.
    const double exponential = std::pow(2.0, double(std::min<qint64>(retryCount - 1, 32))) * kBackoffBase;
    // Doubles from 30 s: counts 1 to 5 give 30, 60, 120, 240 and 480 s plus jitter. From count 6
    // onward, 960 + jitter exceeds the cap, which is applied after the jitter, so the result is
    // exactly 960 s.
    return std::min(exponential + randomMilliseconds(random), kMaximumBackoff);
}

void VADIrivoTokenRefresher::cancelTimer()
{
    std::shared_ptr<VADIrivoTimerProtocol> timer;
    {
        std::lock_guard lock(m_mutex);
        // The timer is copied out here and invalidated after the lock is released, so invalidate()
        // never runs with the mutex held.
        timer = m_timer;
    }
    if (timer)
        timer->invalidate();
}

void VADIrivoTokenRefresher::scheduleRefreshAtDate(const QDateTime &date)
{
    // Invalidates the earlier timer before the new date is used, so an outdated date cannot also
    // trigger a refresh.
    cancelTimer();
    std::weak_ptr<VADIrivoTokenRefresher> weak = weak_from_this();
    // Holds only a weak pointer, so neither the queue nor the timer keeps the refresher alive;
    // after destruction the block does nothing.
    auto block = [weak] {
        if (auto self = weak.lock())
            self->refresh();
    };
    // A date that is already due skips the timer and goes straight onto the serial queue.
    if (date <= m_dateProvider()) {
        m_refreshQueue->async(block);
        return;
    }
    auto timer = m_timerProvider(date, m_refreshQueue, block);
    if (!timer) {
        // The date passed while the timer was being made: refresh now rather than
        // leave nothing pending until some other result comes in.
        m_refreshQueue->async(block);
        return;
    }
    std::lock_guard lock(m_mutex);
    // Stored under the lock so that cancelTimer, including the one in the destructor, can reach
    // the pending timer.
    m_timer = std::move(timer);
}

void VADIrivoTokenRefresher::refresh()
{
    // The handler is copied under the lock and called without it, so a handler that completes
    // synchronously can re-enter updateWithRefreshResult without deadlocking.
    const VADIrivoTokenRefreshBlock handler = tokenRefreshHandler();
    if (!handler || !m_settings->isTokenAutoRefreshEnabled())
        return;
    std::weak_ptr<VADIrivoTokenRefresher> weak = weak_from_this();
    // The completion also captures a weak pointer. Its result re-enters updateWithRefreshResult,
    // which updates the retry count and schedules the next refresh.
    handler([weak](const VADIrivoTokenRefreshResult &result) {
        if (auto self = weak.lock())
            self->updateWithRefreshResult(result);
    });
}

} // namespace VAD
