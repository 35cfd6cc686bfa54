#include "Promises/DispatchQueue.h"

#include "platform/core/SerialWorker.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace PMS {

namespace {

int toMilliseconds(std::chrono::nanoseconds delay)
{
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, std::numeric_limits<int>::max()));
}

// Work for the main thread passes through this mutex-guarded inbox; the event posted
// to the main thread only says "take the next one", so every hand-off of work (and
// what it captured) is ordered by a lock that thread checkers see.
class MainQueue final : public DispatchQueue {
public:
    void async(std::function<void()> work) override
    {
        {
            std::lock_guard lock(m_mutex);
            m_inbox.push_back(std::move(work));
        }
        // The posted call carries no data of its own: the work stays in the inbox.
        QMetaObject::invokeMethod(QCoreApplication::instance(), &MainQueue::runNextOfShared, Qt::QueuedConnection);
    }
    void asyncAfter(std::chrono::nanoseconds delay, std::function<void()> work) override
    {
        quint64 id = 0;
        {
            std::lock_guard lock(m_mutex);
            id = ++m_nextDelayed;
            m_delayed.emplace(id, std::move(work));
        }
        const int ms = toMilliseconds(delay);
        {
            std::lock_guard lock(m_mutex);
            m_timersToStart.push_back({id, ms});
        }
        QMetaObject::invokeMethod(QCoreApplication::instance(), &MainQueue::startTimersOfShared, Qt::QueuedConnection);
    }
    QString label() const override { return QStringLiteral("com.apple.main-thread"); }

    static void runNextOfShared();
    static void startTimersOfShared();

private:
    void startTimers()
    {
        std::vector<std::pair<quint64, int>> timers;
        {
            std::lock_guard lock(m_mutex);
            timers.swap(m_timersToStart);
        }
        for (const auto &[id, ms] : timers)
            QTimer::singleShot(ms, Qt::PreciseTimer, QCoreApplication::instance(), [this, id = id] { runDelayed(id); });
    }
    void runNext()
    {
        std::function<void()> work;
        {
            std::lock_guard lock(m_mutex);
            if (m_inbox.empty())
                return;
            work = std::move(m_inbox.front());
            m_inbox.pop_front();
        }
        work();
    }
    void runDelayed(quint64 id)
    {
        std::function<void()> work;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_delayed.find(id);
            if (it == m_delayed.end())
                return;
            work = std::move(it->second);
            m_delayed.erase(it);
        }
        work();
    }

    std::mutex m_mutex;
    std::deque<std::function<void()>> m_inbox;
    std::map<quint64, std::function<void()>> m_delayed;
    std::vector<std::pair<quint64, int>> m_timersToStart;
    quint64 m_nextDelayed = 0;
};

MainQueue &sharedMainQueue()
{
    static auto *queue = new MainQueue;
    return *queue;
}

void MainQueue::runNextOfShared()
{
    sharedMainQueue().runNext();
}

void MainQueue::startTimersOfShared()
{
    sharedMainQueue().startTimers();
}

// A thread of its own running work in order of due time, then submission.
class SerialQueue final : public DispatchQueue {
public:
    explicit SerialQueue(const QString &label) : m_label(label) {}
    void async(std::function<void()> work) override { m_worker.post(std::move(work)); }
    void asyncAfter(std::chrono::nanoseconds delay, std::function<void()> work) override
    {
        m_worker.postAt(std::chrono::steady_clock::now() + delay, std::move(work));
    }
    QString label() const override { return m_label; }

private:
    QString m_label;
    // Delayed work is dropped with the queue rather than holding its end up.
    tavi::SerialWorker m_worker{tavi::SerialWorker::AtEnd::DropQueued};
};

// A pool of threads taking work in order of due time, then submission; work may run
// side by side and finish in any order. Lives as long as the process.
class ConcurrentQueue final : public DispatchQueue {
public:
    explicit ConcurrentQueue(const QString &label) : m_label(label)
    {
        const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
        for (unsigned i = 0; i < threads; ++i)
            std::thread([this] { run(); }).detach();
    }
    void async(std::function<void()> work) override { asyncAfter(std::chrono::nanoseconds(0), std::move(work)); }
    void asyncAfter(std::chrono::nanoseconds delay, std::function<void()> work) override
    {
        const auto due = std::chrono::steady_clock::now() + delay;
        {
            std::lock_guard lock(m_mutex);
            m_tasks.emplace(due, std::move(work));
        }
        m_wake.notify_one();
    }
    QString label() const override { return m_label; }

private:
    void run()
    {
        std::unique_lock lock(m_mutex);
        while (true) {
            if (m_tasks.empty()) {
                m_wake.wait(lock);
                continue;
            }
            auto next = m_tasks.begin();
            if (next->first > std::chrono::steady_clock::now()) {
                m_wake.wait_until(lock, next->first);
                continue;
            }
            std::function<void()> work = std::move(next->second);
            m_tasks.erase(next);
            // Another worker may be waiting for a later due time that is now the first.
            if (!m_tasks.empty())
                m_wake.notify_one();
            lock.unlock();
            work();
            work = nullptr;
            lock.lock();
        }
    }

    const QString m_label;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> m_tasks;
};

} // namespace

std::shared_ptr<DispatchQueue> DispatchQueue::main()
{
    // The one main queue lives as long as the process; the pointer does not own it.
    static auto *queue = new std::shared_ptr<DispatchQueue>(&sharedMainQueue(), [](DispatchQueue *) {});
    return *queue;
}

std::shared_ptr<DispatchQueue> DispatchQueue::serial(const QString &label)
{
    return std::make_shared<SerialQueue>(label);
}

std::shared_ptr<DispatchQueue> DispatchQueue::global(QualityOfService qos)
{
    // Never destroyed: work may be queued on them until the process ends. Concurrent,
    // so one item that waits does not hold up everything behind it.
    static auto *defaultQueue =
        new std::shared_ptr<DispatchQueue>(std::make_shared<ConcurrentQueue>(QStringLiteral("global.default")));
    static auto *utilityQueue =
        new std::shared_ptr<DispatchQueue>(std::make_shared<ConcurrentQueue>(QStringLiteral("global.utility")));
    static auto *backgroundQueue =
        new std::shared_ptr<DispatchQueue>(std::make_shared<ConcurrentQueue>(QStringLiteral("global.background")));
    switch (qos) {
    case QualityOfService::Utility: return *utilityQueue;
    case QualityOfService::Background: return *backgroundQueue;
    case QualityOfService::Default: break;
    }
    return *defaultQueue;
}

} // namespace PMS
