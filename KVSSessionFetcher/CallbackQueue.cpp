/*
 * Runs callbacks later on a chosen queue object, and adds a serial queue that hands them to a
 * possibly concurrent target one at a time. dispatchAsync picks the way to run work from the
 * queue's type. SerialCallbackQueue keeps a mutex-guarded deque and a scheduled flag, so that at
 * most one runNext is in flight. Each runNext dispatches the next one while work remains.
 */
#include "KVSSessionFetcher/CallbackQueue.h"

#include <QCoreApplication>
#include <QThreadPool>

namespace tavi::net {

void dispatchAsync(QObject *queue, std::function<void()> work)
{
    if (queue == nullptr) {
        // A null queue drops the work without running it.
        return;
    }
    if (auto *serial = qobject_cast<SerialCallbackQueue *>(queue)) {
        serial->async(std::move(work));
    } else if (auto *pool = qobject_cast<QThreadPool *>(queue)) {
        pool->start(std::move(work));
    } else {
        QMetaObject::invokeMethod(queue, std::move(work), Qt::QueuedConnection);
    }
}

std::shared_ptr<SerialCallbackQueue> SerialCallbackQueue::create(QObject *target, const QString &label)
{
    // The queue is only ever made through a shared_ptr, because async and runNext call
    // shared_from_this.
    return std::shared_ptr<SerialCallbackQueue>(new SerialCallbackQueue(target, label));
}

// A null target falls back to the application object.
SerialCallbackQueue::SerialCallbackQueue(QObject *target, const QString &label)
    : m_target(target ? target : QCoreApplication::instance())
{
    setObjectName(label);
}

void SerialCallbackQueue::async(std::function<void()> work)
{
    {
        std::lock_guard lock(m_lock);
        m_pending.push_back(std::move(work));
        // A runNext chain is already dispatched, and it will pick up the new item.
        if (m_scheduled) {
            return;
        }
        m_scheduled = true;
    }
    // The captured shared_ptr keeps the queue alive until the block runs.
    dispatchAsync(m_target, [self = shared_from_this()] { self->runNext(); });
}

void SerialCallbackQueue::runNext()
{
    std::function<void()> work;
    {
        std::lock_guard lock(m_lock);
        work = std::move(m_pending.front());
        m_pending.pop_front();
    }
    // The work runs outside the lock, so it can call async on this queue without deadlocking.
    work();
    {
        std::lock_guard lock(m_lock);
        // The emptiness check and the flag reset share the lock that async takes. A concurrent
        // push therefore either lands before the check and is run by this chain, or it sees the
        // flag cleared and dispatches a new chain itself.
        if (m_pending.empty()) {
            m_scheduled = false;
            return;
        }
    }
    dispatchAsync(m_target, [self = shared_from_this()] { self->runNext(); });
}

} // namespace tavi::net

#include "moc_CallbackQueue.cpp"
