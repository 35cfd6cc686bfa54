#include "platform/core/SerialWorker.h"

#include <condition_variable>
#include <map>
#include <mutex>

namespace tavi {

struct SerialWorker::Shared {
    explicit Shared(AtEnd end) : atEnd(end) {}

    const AtEnd atEnd;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    // Equal due times keep their submission order.
    std::multimap<Clock::time_point, std::function<void()>> tasks;
    bool running = false;
    bool stop = false;
};

SerialWorker::SerialWorker(AtEnd atEnd) : m_shared(std::make_shared<Shared>(atEnd))
{
    m_thread = std::thread([shared = m_shared] { run(*shared); });
}

SerialWorker::~SerialWorker()
{
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->stop = true;
    }
    m_shared->wake.notify_all();
    if (m_thread.get_id() == std::this_thread::get_id())
        m_thread.detach();
    else
        m_thread.join();
}

void SerialWorker::post(std::function<void()> work)
{
    {
        std::lock_guard lock(m_shared->mutex);
        // Read under the lock, so that work posted from several threads runs in the
        // order it got in.
        m_shared->tasks.emplace(Clock::now(), std::move(work));
    }
    m_shared->wake.notify_one();
}

void SerialWorker::postAt(Clock::time_point due, std::function<void()> work)
{
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->tasks.emplace(due, std::move(work));
    }
    m_shared->wake.notify_one();
}

void SerialWorker::waitForDone()
{
    std::unique_lock lock(m_shared->mutex);
    m_shared->idle.wait(lock, [this] { return m_shared->tasks.empty() && !m_shared->running; });
}

void SerialWorker::run(Shared &shared)
{
    std::unique_lock lock(shared.mutex);
    for (;;) {
        if (shared.stop && (shared.atEnd == AtEnd::DropQueued || shared.tasks.empty()))
            break;
        if (shared.tasks.empty()) {
            shared.wake.wait(lock);
            continue;
        }
        auto next = shared.tasks.begin();
        if (next->first > Clock::now()) {
            shared.wake.wait_until(lock, next->first);
            continue;
        }
        std::function<void()> work = std::move(next->second);
        shared.tasks.erase(next);
        shared.running = true;
        lock.unlock();
        work();
        work = nullptr; // what the work held goes before the next task
        lock.lock();
        shared.running = false;
        if (shared.tasks.empty())
            shared.idle.notify_all();
    }
    // Work never run is dropped here, outside the lock: what it holds may submit to
    // this worker as it goes.
    decltype(shared.tasks) dropped;
    dropped.swap(shared.tasks);
    lock.unlock();
    dropped.clear();
}

} // namespace tavi
