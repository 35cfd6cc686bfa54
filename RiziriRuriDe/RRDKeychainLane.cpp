/*
 * Keeps one process-wide queue of jobs that a single pool task drains in order; run starts that
 * task only when no drain is under way.
 */
#include "RiziriRuriDe/RRDKeychainLane.h"

#include <QThreadPool>

#include <deque>
#include <mutex>

namespace {

struct Lane {
    std::mutex mutex;
    std::deque<std::function<void()>> jobs;
    bool draining = false;
};

Lane &lane()
{
    static Lane instance;
    return instance;
}

void drain()
{
    Lane &l = lane();
    while (true) {
        std::function<void()> job;
        {
            std::lock_guard lock(l.mutex);
            if (l.jobs.empty()) {
                // Cleared under the same lock that run checks, so a job pushed now is either seen
                // here or starts a new drain.
                l.draining = false;
                return;
            }
            job = std::move(l.jobs.front());
            l.jobs.pop_front();
        }
        job();
    }
}

} // namespace

void RRDKeychainLane::run(std::function<void()> work)
{
    Lane &l = lane();
    {
        std::lock_guard lock(l.mutex);
        l.jobs.push_back(std::move(work));
        if (l.draining)
            return;
        l.draining = true;
    }
    QThreadPool::globalInstance()->start(drain);
}
