#pragma once

// What the fetcher's source files share among themselves; nothing outside the
// fetcher includes this.

#include "KVSSessionFetcher/KVSSessionFetcher.h"
#include "platform/core/SettingsStore.h"

#include <QCoreApplication>
#include <QHash>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QPointer>
#include <QThread>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

Q_DECLARE_LOGGING_CATEGORY(lcFetcher)

namespace tavi::net::detail {

inline QObject *mainQueue()
{
    return QCoreApplication::instance();
}

// Where a worker thread hands what must be let go of on the main thread. A child
// of the application: what is still pending when the application ends goes with
// the child, outside the lock Qt holds while it drops its own pending events.
// Made on the main thread.
inline QObject *releaseQueue()
{
    static QPointer<QObject> queue;
    if (!queue && QCoreApplication::instance()) {
        queue = new QObject(QCoreApplication::instance());
    }
    return queue;
}

// An answer to the session (or to the fetcher's own begin steps) may come from a
// caller's block on any thread; it is carried out on the delegate queue, where
// the session and the fetcher's state live.
template<class... Args>
std::function<void(Args...)> deliveredOn(QPointer<QObject> queue, std::function<void(Args...)> answer)
{
    return [queue, answer = std::move(answer)](Args... args) {
        QObject *target = queue ? queue.data() : mainQueue();
        if (QThread::currentThread() == target->thread()) {
            answer(std::move(args)...);
            return;
        }
        QMetaObject::invokeMethod(
            target, [answer, args...]() mutable { answer(std::move(args)...); }, Qt::QueuedConnection);
    };
}

// Marks a task that a test block answers: it is never resumed, and its end
// (a cancel when the fetch stops or retries) is no outcome of the fetch.
inline constexpr char kSimulatedTaskProperty[] = "tavi.simulatedByTestBlock";

// Background-session state shared by all fetchers: identifiers of live fetchers,
// the store of running identifiers and the wait for a re-created session's task.
struct BackgroundSessions {
    std::mutex lock;
    QHash<QString, std::weak_ptr<KVSSessionFetcher>> fetchers;
    std::shared_ptr<tavi::SettingsStore> defaults;
    std::chrono::milliseconds taskWait = KVSSessionFetcher::kBackgroundSessionTaskWait;
};

BackgroundSessions &backgroundSessions();

} // namespace tavi::net::detail
