/*
 * Routes each session-level delegate callback to the fetcher registered for its task in
 * m_taskToFetcherMap, which m_mutex guards. A task with no fetcher gets a neutral default answer.
 * Fetchers are added by setFetcherForTask and leave through removeFetcher or when their task
 * completes. Emptying the map starts a single-shot discard timer, and a new registration or
 * startSessionUsage cancels it; if the timer fires while the map is still empty, the parent
 * service is asked to reset the session. abandon and didBecomeInvalidWithError let go of the
 * session.
 */
#include "KVSSessionFetcher/KVSSessionFetcherSessionDelegateDispatcher.h"

#include "KVSSessionFetcher/KVSSessionFetcher.h"
#include "KVSSessionFetcher/KVSSessionFetcherService.h"
#include "KVSSessionFetcher/NotificationCenter.h"
#include "KVSSessionFetcher/UrlError.h"

#include <QCoreApplication>

#include <cmath>

using namespace tavi::net;

KVSSessionFetcherSessionDelegateDispatcher::KVSSessionFetcherSessionDelegateDispatcher(
    std::weak_ptr<KVSSessionFetcherService> parentService, double sessionDiscardInterval)
    : m_parentService(std::move(parentService)),
      m_discardInterval(sessionDiscardInterval)
{
}

KVSSessionFetcherSessionDelegateDispatcher::~KVSSessionFetcherSessionDelegateDispatcher()
{
    // The timer is handed to deleteLater instead of being destroyed here, so its own event loop
    // deletes it.
    if (m_discardTimer) {
        m_discardTimer.release()->deleteLater();
    }
}

std::shared_ptr<UrlSession> KVSSessionFetcherSessionDelegateDispatcher::session() const
{
    std::lock_guard lock(m_mutex);
    // Returns a shared copy taken under the lock, so the caller keeps the session alive even if it
    // is replaced meanwhile.
    return m_session;
}

void KVSSessionFetcherSessionDelegateDispatcher::setSession(std::shared_ptr<UrlSession> session)
{
    std::lock_guard lock(m_mutex);
    m_session = std::move(session);
}

double KVSSessionFetcherSessionDelegateDispatcher::discardInterval() const
{
    std::lock_guard lock(m_mutex);
    return m_discardInterval;
}

void KVSSessionFetcherSessionDelegateDispatcher::setDiscardInterval(double seconds)
{
    std::lock_guard lock(m_mutex);
    m_discardInterval = seconds;
}

void KVSSessionFetcherSessionDelegateDispatcher::setFetcherForTask(const std::shared_ptr<KVSSessionFetcher> &fetcher,
                                                                   const UrlSessionTask *task)
{
    std::lock_guard lock(m_mutex);
    // A null fetcher or task is ignored. Inserting again under the same task replaces the earlier
    // fetcher, and any registration cancels a pending discard.
    if (fetcher && task) {
        m_taskToFetcherMap.insert(task, fetcher);
        destroyDiscardTimer();
    }
}

void KVSSessionFetcherSessionDelegateDispatcher::removeFetcher(const KVSSessionFetcher *fetcher)
{
    std::lock_guard lock(m_mutex);
    // Removes every entry that points at this fetcher. An empty map restarts the discard countdown
    // even if it was already empty.
    m_taskToFetcherMap.removeIf([fetcher](const auto &entry) { return entry.value().get() == fetcher; });
    if (m_taskToFetcherMap.isEmpty()) {
        startDiscardTimer();
    }
}

std::shared_ptr<KVSSessionFetcher>
KVSSessionFetcherSessionDelegateDispatcher::fetcherForTask(const UrlSessionTask *task) const
{
    std::lock_guard lock(m_mutex);
    return m_taskToFetcherMap.value(task);
}

void KVSSessionFetcherSessionDelegateDispatcher::removeTaskFromMap(const UrlSessionTask *task)
{
    std::lock_guard lock(m_mutex);
    m_taskToFetcherMap.remove(task);
}

QString KVSSessionFetcherSessionDelegateDispatcher::description() const
{
    std::lock_guard lock(m_mutex);
    const QString session = m_session ? QStringLiteral("<UrlSession 0x%1>").arg(quintptr(m_session.get()), 0, 16)
                                      : QStringLiteral("<no session>");
    QStringList tasks;
    for (auto it = m_taskToFetcherMap.cbegin(); it != m_taskToFetcherMap.cend(); ++it) {
        tasks.append(QStringLiteral("task %1: %2").arg(it.key()->taskIdentifier()).arg(it.value()->description()));
    }
    // Sorting makes the output independent of hash order.
    tasks.sort();
    const QString map = tasks.isEmpty() ? QStringLiteral("<no tasks>") : u'{' + tasks.join(u", ") + u'}';
    return QStringLiteral("KVSSessionFetcherSessionDelegateDispatcher 0x%1 %2 %3")
        .arg(quintptr(this), 0, 16)
        .arg(session, map);
}

int KVSSessionFetcherSessionDelegateDispatcher::mappedTaskCount() const
{
    std::lock_guard lock(m_mutex);
    return int(m_taskToFetcherMap.size());
}

void KVSSessionFetcherSessionDelegateDispatcher::startSessionUsage()
{
    std::lock_guard lock(m_mutex);
    destroyDiscardTimer();
}

void KVSSessionFetcherSessionDelegateDispatcher::abandon()
{
    std::shared_ptr<UrlSession> session;
    {
        std::lock_guard lock(m_mutex);
        destroyDiscardTimer();
        // The session is taken out under the lock, but finishTasksAndInvalidate runs after the
        // lock is released, so anything it calls back into can take m_mutex.
        session = std::exchange(m_session, nullptr);
    }
    if (session) {
        session->finishTasksAndInvalidate();
    }
}

void KVSSessionFetcherSessionDelegateDispatcher::startDiscardTimer()
{
    std::lock_guard lock(m_mutex);
    destroyDiscardTimer();
    // A zero or negative interval means the idle session is never discarded.
    if (m_discardInterval <= 0) {
        return;
    }
    m_discardTimer = std::make_unique<QTimer>();
    m_discardTimer->setSingleShot(true);
    m_discardTimer->setTimerType(Qt::CoarseTimer); // a tenth of the interval either way is fine
    const QTimer *timer = m_discardTimer.get();
    std::weak_ptr<KVSSessionFetcherSessionDelegateDispatcher> weak = weak_from_this();
    // The weak pointer makes a timeout after the dispatcher is gone do nothing. The timer's
    // address goes along so the service can tell which timer fired.
    QObject::connect(m_discardTimer.get(), &QTimer::timeout, QCoreApplication::instance(), [weak, timer] {
        if (const auto dispatcher = weak.lock()) {
            dispatcher->discardTimerFired(timer);
        }
    });
    // Seconds are rounded to milliseconds. For example, 60.0 gives 60000 ms and 0.0015 gives 2 ms.
    m_discardTimer->start(std::chrono::milliseconds(std::llround(m_discardInterval * 1000)));
}

void KVSSessionFetcherSessionDelegateDispatcher::destroyDiscardTimer()
{
    std::lock_guard lock(m_mutex);
    if (m_discardTimer) {
        // Stopping and disconnecting first means a timer that is already queued for deletion can
        // no longer reach discardTimerFired.
        m_discardTimer->stop();
        m_discardTimer->disconnect();
        m_discardTimer.release()->deleteLater();
    }
}

void KVSSessionFetcherSessionDelegateDispatcher::discardTimerFired(const QTimer *timer)
{
    bool empty = false;
    {
        std::lock_guard lock(m_mutex);
        // The map is checked again because a fetcher may have registered after the timer was
        // started; the service call then runs outside the lock.
        empty = m_taskToFetcherMap.isEmpty();
    }
    if (!empty) {
        return;
    }
    if (const auto service = m_parentService.lock()) {
        service->resetSessionForDispatcherDiscardTimer(timer);
    }
}

// Each callback goes to the task's fetcher; a task without one still gets the
// answer a delegate that does not care would give, so it never hangs.

void KVSSessionFetcherSessionDelegateDispatcher::willPerformHTTPRedirection(UrlSession &session, UrlSessionTask &task,
                                                                            const UrlResponse &response,
                                                                            const UrlRequest &request,
                                                                            RedirectAnswer answer)
{
    if (const auto fetcher = fetcherForTask(&task)) {
        fetcher->willPerformHTTPRedirection(session, task, response, request, std::move(answer));
    } else {
        answer(request);
    }
}

void KVSSessionFetcherSessionDelegateDispatcher::didReceiveResponse(UrlSession &session, UrlSessionTask &task,
                                                                    const UrlResponse &response, ResponseAnswer answer)
{
    if (const auto fetcher = fetcherForTask(&task)) {
        fetcher->didReceiveResponse(session, task, response, std::move(answer));
    } else {
        answer(ResponseDisposition::Allow);
    }
}

void KVSSessionFetcherSessionDelegateDispatcher::didReceiveChallenge(UrlSession &session, UrlSessionTask &task,
                                                                     const AuthenticationChallenge &challenge,
                                                                     ChallengeAnswer answer)
{
    if (const auto fetcher = fetcherForTask(&task)) {
        fetcher->didReceiveChallenge(session, task, challenge, std::move(answer));
    } else {
        answer(ChallengeDisposition::PerformDefaultHandling, std::nullopt);
    }
}

void KVSSessionFetcherSessionDelegateDispatcher::didSendBodyData(UrlSession &session, UrlSessionTask &task, qint64 sent,
                                                                 qint64 total, qint64 expected)
{
    if (const auto fetcher = fetcherForTask(&task)) {
        fetcher->didSendBodyData(session, task, sent, total, expected);
    }
}

void KVSSessionFetcherSessionDelegateDispatcher::didReceiveData(UrlSession &session, UrlSessionTask &task,
                                                                const QByteArray &data)
{
    if (const auto fetcher = fetcherForTask(&task)) {
        fetcher->didReceiveData(session, task, data);
    }
}

void KVSSessionFetcherSessionDelegateDispatcher::didWriteData(UrlSession &session, UrlSessionTask &task, qint64 written,
                                                              qint64 total, qint64 expected)
{
    if (const auto fetcher = fetcherForTask(&task)) {
        fetcher->didWriteData(session, task, written, total, expected);
    }
}

void KVSSessionFetcherSessionDelegateDispatcher::didFinishDownloadingToURL(UrlSession &session, UrlSessionTask &task,
                                                                           const QString &location)
{
    if (const auto fetcher = fetcherForTask(&task)) {
        fetcher->didFinishDownloadingToURL(session, task, location);
    }
}

void KVSSessionFetcherSessionDelegateDispatcher::didCompleteWithError(UrlSession &session, UrlSessionTask &task,
                                                                      const std::optional<tavi::Error> &error)
{
    // The local shared pointer keeps the fetcher alive through the call even though its map entry
    // is removed first.
    const auto fetcher = fetcherForTask(&task);
    removeTaskFromMap(&task);
    if (fetcher) {
        fetcher->didCompleteWithError(session, task, error);
    }
}

void KVSSessionFetcherSessionDelegateDispatcher::needNewBodyStream(UrlSession &session, UrlSessionTask &task,
                                                                   BodyStreamAnswer answer)
{
    if (const auto fetcher = fetcherForTask(&task)) {
        fetcher->needNewBodyStream(session, task, std::move(answer));
    } else {
        answer(nullptr);
    }
}

void KVSSessionFetcherSessionDelegateDispatcher::didBecomeDownloadTask(UrlSession &session, UrlSessionTask &dataTask,
                                                                       UrlSessionTask &downloadTask)
{
    // The mapping moves from the data task to the download task before the fetcher is told, so
    // later callbacks for the download reach the same fetcher. removeTaskFromMap does not start
    // the discard timer, and setFetcherForTask cancels any pending one.
    const auto fetcher = fetcherForTask(&dataTask);
    removeTaskFromMap(&dataTask);
    if (fetcher) {
        setFetcherForTask(fetcher, &downloadTask);
        fetcher->didBecomeDownloadTask(session, dataTask, downloadTask);
    }
}

void KVSSessionFetcherSessionDelegateDispatcher::willCacheResponse(UrlSession &session, UrlSessionTask &task,
                                                                   const CachedUrlResponse &proposed,
                                                                   CacheAnswer answer)
{
    if (const auto fetcher = fetcherForTask(&task)) {
        fetcher->willCacheResponse(session, task, proposed, std::move(answer));
    } else {
        answer(proposed);
    }
}

void KVSSessionFetcherSessionDelegateDispatcher::didResumeAtOffset(UrlSession &session, UrlSessionTask &task,
                                                                   qint64 offset, qint64 expected)
{
    if (const auto fetcher = fetcherForTask(&task)) {
        fetcher->didResumeAtOffset(session, task, offset, expected);
    }
}

void KVSSessionFetcherSessionDelegateDispatcher::didFinishCollectingMetrics(UrlSession &session, UrlSessionTask &task,
                                                                            const UrlSessionTaskMetrics &metrics)
{
    if (const auto fetcher = fetcherForTask(&task)) {
        fetcher->didFinishCollectingMetrics(session, task, metrics);
    }
}

void KVSSessionFetcherSessionDelegateDispatcher::didBecomeInvalidWithError(UrlSession &session,
                                                                           const std::optional<tavi::Error> &)
{
    // The map is copied and iterated outside the lock because didCompleteWithError removes entries
    // and takes m_mutex itself.
    QHash<const UrlSessionTask *, std::shared_ptr<KVSSessionFetcher>> map;
    {
        std::lock_guard lock(m_mutex);
        if (m_session.get() == &session) {
            m_session.reset();
        }
        map = m_taskToFetcherMap;
    }
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        const auto &fetcher = it.value();
        // Only fetchers still on this session with a live task get a cancelled completion, which
        // carries their request's URL, or an empty URL when there is no request.
        if (fetcher->session().get() == &session && fetcher->sessionTask()) {
            didCompleteWithError(session, *fetcher->sessionTask(),
                                 urlError(kUrlErrorCancelled, fetcher->request() ? fetcher->request()->url : QUrl()));
        }
    }
    const auto service = m_parentService.lock();
    // If the parent service is gone, the notification is posted with a null sender.
    NotificationCenter::defaultCenter().post(
        kKVSSessionFetcherServiceSessionBecameInvalidNotification, service.get(),
        {{kKVSSessionFetcherServiceSessionKey, QVariant::fromValue(session.shared_from_this())}});
}
