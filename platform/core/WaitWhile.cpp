#include "platform/core/WaitWhile.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace tavi {

bool waitWhile(WaitDeadline deadline, const std::function<bool()> &busy, std::chrono::milliseconds slice)
{
    const QCoreApplication *app = QCoreApplication::instance();
    const bool onMain = app && QThread::currentThread() == app->thread();
    while (busy()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        const std::chrono::milliseconds nap = std::min(slice, left);
        if (onMain) {
            // Sleeps in the event loop until an event comes or the nap is over, so an
            // idle wait costs no processor time; processEvents() alone returns at once
            // when nothing is pending.
            QTimer wake;
            wake.setSingleShot(true);
            wake.setTimerType(Qt::PreciseTimer);
            wake.start(nap);
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        } else {
            QThread::msleep(static_cast<unsigned long>(nap.count()));
        }
    }
    return true;
}

bool runOnWithin(QObject *context, std::function<void()> work, std::chrono::milliseconds limit)
{
    struct Done {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    // Marked only once the work has run: work dropped with its context never counts as done.
    QMetaObject::invokeMethod(
        context,
        [work = std::move(work), done] {
            work();
            std::lock_guard lock(done->mutex);
            done->done = true;
            done->changed.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock lock(done->mutex);
    return done->changed.wait_for(lock, limit, [&done] { return done->done; });
}

} // namespace tavi
