/*
 * Declares the refresher behind an abstract interface, together with its timing constants and an
 * injectable clock, random source and timer factory. The date and backoff functions are public,
 * and the backoff ones are static, so their results can be computed directly without running
 * timers.
 */
#pragma once

#include "VirAdodoRuda/VADIrivoSettings.h"
#include "VirAdodoRuda/VADIrivoTimer.h"
#include "VirAdodoRuda/VADIrivoTokenRefreshResult.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace VAD {

using VADIrivoTokenRefreshCompletion = std::function<void(const VADIrivoTokenRefreshResult &)>;
using VADIrivoTokenRefreshBlock = std::function<void(VADIrivoTokenRefreshCompletion)>;

// Interface covering result reporting and getting or setting the refresh handler.
class VADIrivoTokenRefresherProtocol {
public:
    virtual ~VADIrivoTokenRefresherProtocol() = default;
    virtual void updateWithRefreshResult(const VADIrivoTokenRefreshResult &result) = 0;
    virtual VADIrivoTokenRefreshBlock tokenRefreshHandler() const = 0;
    virtual void setTokenRefreshHandler(VADIrivoTokenRefreshBlock handler) = 0;
};

// Decides when the next background refresh runs: half-way through a token's life
// plus five minutes, never after its expiry and never sooner than a minute from now;
// after failures, a growing wait. Made with make_shared.
class VADIrivoTokenRefresher : public VADIrivoTokenRefresherProtocol,
                               public std::enable_shared_from_this<VADIrivoTokenRefresher> {
public:
    using DateProvider = std::function<QDateTime()>;
    using RandomProvider = std::function<quint32()>; // any 32-bit number

    // All four constants are in seconds; the code multiplies them by 1000 to get milliseconds.
    static constexpr double kMinimumRefreshDelay = 60;
    static constexpr double kExpiryMargin = 300;
    static constexpr double kBackoffBase = 30;
    // Equals 30 × 2^5, so the sixth consecutive failure is the first to reach the cap.
    static constexpr double kMaximumBackoff = 960;

    VADIrivoTokenRefresher(const VADIrivoTokenRefreshResult &refreshResult, VADIrivoTimerProvider timerProvider,
                           std::shared_ptr<VADIrivoSettingsProtocol> settings, DateProvider dateProvider = {},
                           RandomProvider randomProvider = {});
    VADIrivoTokenRefresher(const VADIrivoTokenRefreshResult &refreshResult,
                           std::shared_ptr<VADIrivoSettingsProtocol> settings);
    ~VADIrivoTokenRefresher() override;

    void updateWithRefreshResult(const VADIrivoTokenRefreshResult &result) override;
    VADIrivoTokenRefreshBlock tokenRefreshHandler() const override;
    void setTokenRefreshHandler(VADIrivoTokenRefreshBlock handler) override;

    QDateTime nextRefreshDateWithTokenRefreshResult(const VADIrivoTokenRefreshResult &result) const;
    static double backoffTimeForRetryCount(qint64 retryCount, quint32 random);
    static double randomMilliseconds(quint32 random);
    // The serial queue on which every refresh starts, whether it comes from a timer or is due at
    // once.
    PMS::QueuePtr refreshQueue() const { return m_refreshQueue; }
    qint64 retryCount() const;

private:
    void refresh();
    void scheduleWithTokenRefreshResult(const VADIrivoTokenRefreshResult &result);
    void scheduleRefreshAtDate(const QDateTime &date);
    void cancelTimer();

    mutable std::mutex m_mutex; // the handler, the timer, the retry count, the initial result
    VADIrivoTokenRefreshBlock m_tokenRefreshHandler;
    PMS::QueuePtr m_refreshQueue;
    std::shared_ptr<VADIrivoSettingsProtocol> m_settings;
    VADIrivoTimerProvider m_timerProvider;
    // The last timer returned by the timer provider; it is replaced on each future date and
    // invalidated on destruction.
    std::shared_ptr<VADIrivoTimerProtocol> m_timer;
    qint64 m_retryCount = 0;
    // Set by the constructor and consumed by the first non-null handler, so the loop starts only
    // once a handler exists.
    std::optional<VADIrivoTokenRefreshResult> m_initialRefreshResult;
    DateProvider m_dateProvider;
    RandomProvider m_randomProvider;
};

} // namespace VAD
