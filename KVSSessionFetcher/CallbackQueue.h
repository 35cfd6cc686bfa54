#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace tavi::net {

// Runs `work` later on `queue`: a QThreadPool runs it on any of its threads (a
// concurrent queue), a SerialCallbackQueue in its order, any other object on
// its own thread.
void dispatchAsync(QObject *queue, std::function<void()> work);

// One block at a time, in the order given, on a target queue that may itself be
// concurrent: what a fetcher needs so that its callbacks never overtake each
// other on a caller's concurrent queue.
class SerialCallbackQueue : public QObject, public std::enable_shared_from_this<SerialCallbackQueue> {
    Q_OBJECT

public:
    static std::shared_ptr<SerialCallbackQueue> create(QObject *target, const QString &label);

    QObject *target() const { return m_target; }
    void async(std::function<void()> work);

private:
    SerialCallbackQueue(QObject *target, const QString &label);
    void runNext();

    QPointer<QObject> m_target;
    std::mutex m_lock;
    std::deque<std::function<void()>> m_pending;
    bool m_scheduled = false;
};

} // namespace tavi::net
