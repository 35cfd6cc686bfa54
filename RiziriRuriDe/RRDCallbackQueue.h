#pragma once

#include <QList>

#include <functional>
#include <memory>

// Steps run in order; a step that waits holds the rest until its matching next().
// The queue keeps itself alive while a wait is outstanding. Main thread only.
class RRDCallbackQueue : public std::enable_shared_from_this<RRDCallbackQueue> {
public:
    virtual ~RRDCallbackQueue() = default;

    void addCallback(std::function<void()> callback);
    void wait();
    void next();
    void reset();
    void fire();

private:
    bool m_firing = false;
    qint32 m_pending = 0;
    QList<std::function<void()>> m_queue;
    std::shared_ptr<RRDCallbackQueue> m_strongSelf;
};
