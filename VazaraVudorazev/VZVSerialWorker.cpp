#include "VazaraVudorazev/VZVSerialWorker.h"

namespace VZV {

VZVSerialWorker::VZVSerialWorker(const QString &) : m_shared(std::make_shared<Shared>())
{
    m_thread = std::thread([shared = m_shared] {
        std::unique_lock lock(shared->mutex);
        for (;;) {
            shared->wake.wait(lock, [&] { return shared->stop || !shared->tasks.empty(); });
            if (shared->tasks.empty())
                return;
            std::function<void()> work = std::move(shared->tasks.front());
            shared->tasks.pop_front();
            shared->running = true;
            lock.unlock();
            work();
            work = nullptr; // what the work held goes before the next task
            lock.lock();
            shared->running = false;
            if (shared->tasks.empty())
                shared->idle.notify_all();
        }
    });
}

VZVSerialWorker::~VZVSerialWorker()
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

void VZVSerialWorker::start(std::function<void()> work)
{
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->tasks.push_back(std::move(work));
    }
    m_shared->wake.notify_one();
}

void VZVSerialWorker::waitForDone()
{
    std::unique_lock lock(m_shared->mutex);
    m_shared->idle.wait(lock, [&] { return m_shared->tasks.empty() && !m_shared->running; });
}

} // namespace VZV
