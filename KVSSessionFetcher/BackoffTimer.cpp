#include "KVSSessionFetcher/BackoffTimer.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace tavi::net {

double BackoffTimer::nextInterval(double previous, double factor, double minimum, double maximum)
{
    return std::max(minimum, capped(previous * factor, maximum));
}

double BackoffTimer::capped(double seconds, double maximum)
{
    return maximum > 0 ? std::min(seconds, maximum) : seconds;
}

BackoffTimer::~BackoffTimer()
{
    if (m_timer) {
        m_timer->disconnect();
    }
}

void BackoffTimer::start(double seconds, QObject *context, std::function<void()> fired)
{
    stop();
    m_timer = std::make_unique<QTimer>();
    m_timer->setSingleShot(true);
    // Long waits need no precision, and a coarse timer lets the system batch wake-ups.
    m_timer->setTimerType(seconds >= 2 ? Qt::CoarseTimer : Qt::PreciseTimer);
    QObject::connect(m_timer.get(), &QTimer::timeout, context, std::move(fired));
    m_timer->start(std::chrono::milliseconds(static_cast<qint64>(std::llround(std::min(seconds, 1e9) * 1000))));
}

bool BackoffTimer::stop()
{
    if (!m_timer) {
        return false;
    }
    // Deleted later: this may run inside the timer's own signal.
    m_timer->stop();
    m_timer->disconnect();
    m_timer.release()->deleteLater();
    return true;
}

} // namespace tavi::net
