#include "platform/core/Waker.h"

#include <algorithm>
#include <utility>

namespace tavi {

Waker::Waker(QObject *parent) : QObject(parent)
{
    m_timeout.setSingleShot(true);
    m_timeout.setTimerType(Qt::PreciseTimer);
    connect(&m_timeout, &QTimer::timeout, this, [this] { resume(false); });
}

Waker::~Waker() = default;

void Waker::wake()
{
    resume(true);
}

void Waker::suspend(std::coroutine_handle<> waiting, std::optional<std::chrono::milliseconds> timeout)
{
    m_waiting = waiting;
    m_woken = false;
    if (timeout)
        m_timeout.start(std::max(*timeout, std::chrono::milliseconds(0)));
}

void Waker::resume(bool woken)
{
    if (!m_waiting)
        return;
    m_timeout.stop();
    m_woken = woken;
    // Queued with this object as context: if the frame holding it is destroyed first,
    // the posted call goes with it.
    QMetaObject::invokeMethod(
        this, [waiting = std::exchange(m_waiting, {})] { waiting.resume(); }, Qt::QueuedConnection);
}

} // namespace tavi
