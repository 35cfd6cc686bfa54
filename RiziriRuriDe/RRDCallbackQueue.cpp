/*
 * Runs queued callbacks in order, pausing whenever one calls wait() until matching next() calls
 * bring the pending count back to zero.
 */
#include "RiziriRuriDe/RRDCallbackQueue.h"

void RRDCallbackQueue::addCallback(std::function<void()> callback)
{
    if (!callback)
        return;
    m_queue.append(std::move(callback));
    if (m_pending == 0)
        fire();
}

void RRDCallbackQueue::wait()
{
    ++m_pending;
    m_strongSelf = shared_from_this();
}

void RRDCallbackQueue::next()
{
    if (m_pending == 0)
        return;
    --m_pending;
    if (m_pending == 0) {
        // Kept alive until this call returns.
        const auto keep = std::move(m_strongSelf);
        fire();
    }
}

void RRDCallbackQueue::reset()
{
    m_queue.clear();
    m_pending = 0;
    m_strongSelf.reset();
}

void RRDCallbackQueue::fire()
{
    // A callback that adds work or calls next() enters fire() again; returning here leaves the
    // outer loop to pick up that work, so the order is kept.
    if (m_firing)
        return;
    m_firing = true;
    while (m_pending == 0 && !m_queue.isEmpty()) {
        const auto callback = m_queue.takeFirst();
        callback();
    }
    m_firing = false;
}
