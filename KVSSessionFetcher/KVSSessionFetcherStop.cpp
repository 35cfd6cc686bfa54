/*
 * Stops a fetch. stopFetching first moves itself onto the thread of the delegate queue. It then
 * cancels any unfinished task and cancels the retry timer, the session and the authorizer's work.
 * It may also drop every callback, and finally it tells the service. When a stop is set to trigger
 * the completion handler and no running task is left to report the cancellation, the first user
 * stop delivers the cancelled error itself. waitForCompletionWithTimeout waits until the task is
 * complete, the completion handler is gone and the callback group has drained.
 */
#include "KVSSessionFetcher/KVSSessionFetcherInternal.h"
#include "platform/core/WaitWhile.h"
#include "KVSSessionFetcher/KVSSessionFetcherService.h"

using namespace tavi::net;
using namespace tavi::net::detail;
using tavi::Error;

// ---- Stop ----

void KVSSessionFetcher::stopFetching()
{
    // When called off the home thread, the stop is queued there and this call returns at once.
    if (handStopToHomeThread()) {
        return;
    }
    m_userStoppedFetching = true;
    // These values are read before stopFetchReleasingCallbacks runs, because that call clears
    // m_sessionTask.
    const bool firstStop = takeFirstUserStop();
    const bool triggersCompletion = m_stopFetchingTriggersCompletionHandler;
    // A task that is still running reports its own cancellation; anything else
    // (a retry's wait, a service slot, an authorizer that honours the stop) has
    // no one left to report, so the stop owes the cancellation itself.
    const bool taskWillReport = m_sessionTask && m_sessionTask->state() != UrlSessionTask::State::Completed;
    // Callbacks are kept when the stop triggers completion, so the completion handler is still
    // present for the cancelled-error call below.
    stopFetchReleasingCallbacks(!triggersCompletion);
    if (firstStop && triggersCompletion && !taskWillReport) {
        m_isFetchUnderway = false;
        invokeFetchCallbacksOnCallbackQueue(std::nullopt, cancelledError(), false, true);
    }
}

bool KVSSessionFetcher::handStopToHomeThread()
{
    QObject *home = delegateQueue();
    if (QThread::currentThread() == home->thread()) {
        return false;
    }
    // The flag is set here, so it is already visible before the queued stop runs.
    m_userStoppedFetching = true;
    QMetaObject::invokeMethod(
        home, [self = shared_from_this()] { self->stopFetching(); }, Qt::QueuedConnection);
    return true;
}

void KVSSessionFetcher::stopFetchReleasingCallbacks(bool shouldReleaseCallbacks)
{
    // This keeps the fetcher alive even if a call below releases every other reference to it.
    const auto self = shared_from_this();
    destroyRetryTimer();
    m_hasStoppedFetching = true;
    const auto service = m_service;
    const auto request = m_request;
    bool cancelled = false;
    if (m_sessionTask) {
        if (m_sessionTask->response()) {
            m_response = m_sessionTask->response();
        }
        // The task is detached before cancel(), so queued work that compares against
        // m_sessionTask, such as the simulated test-block steps, sees the attempt as ended.
        const auto task = std::exchange(m_sessionTask, nullptr);
        if (task->state() != UrlSessionTask::State::Completed) {
            task->cancel();
            cancelled = true;
        }
    }
    bool deferred = false;
    if (m_shouldInvalidateSession && m_session) {
        auto session = std::exchange(m_session, nullptr);
        // A cancelled task is still finishing, so invalidation is parked in
        // m_sessionNeedingInvalidation and the stop notification is not sent here.
        if (cancelled) {
            m_sessionNeedingInvalidation = session;
            deferred = true;
        } else {
            session->finishTasksAndInvalidate();
        }
    }
    // This is true when the user's stop still owes a completion callback; the service is told this
    // through fetcherDidStop.
    const bool callbacksPending = m_stopFetchingTriggersCompletionHandler && m_userStoppedFetching;
    if (!deferred) {
        sendStopNotificationIfNeeded();
    }
    if (m_authorizer && request) {
        m_authorizer->stopAuthorizationForRequest(*request);
    }
    if (shouldReleaseCallbacks) {
        releaseCallbacks();
        m_authorizer.reset();
    }
    removePersistedBackgroundSessionFromDefaults();
    if (service) {
        service->fetcherDidStop(self, callbacksPending);
    }
}

void KVSSessionFetcher::releaseCallbacks()
{
    m_callbackQueue = nullptr;
    m_completionHandler = nullptr;
    m_configurationBlock = nullptr;
    m_didReceiveResponseBlock = nullptr;
    m_challengeBlock = nullptr;
    m_willRedirectBlock = nullptr;
    m_sendProgressBlock = nullptr;
    m_receivedProgressBlock = nullptr;
    m_downloadProgressBlock = nullptr;
    m_accumulateDataBlock = nullptr;
    m_willCacheURLResponseBlock = nullptr;
    m_retryBlock = nullptr;
    m_testBlock = nullptr;
    m_metricsCollectionBlock = nullptr;
}

bool KVSSessionFetcher::waitForCompletionWithTimeout(double seconds)
{
    return waitWhile(seconds, [this] {
        // The fetcher counts as busy while its task is unfinished, while a completion handler is
        // still set, or while any callback group is outstanding.
        return (m_sessionTask && m_sessionTask->state() != UrlSessionTask::State::Completed) || m_completionHandler ||
               m_callbackGroup > 0;
    });
}

bool KVSSessionFetcher::waitWhile(double seconds, const std::function<bool()> &busy)
{
    // The relative timeout is turned into an absolute steady-clock deadline, so time spent inside
    // busy() counts against it.
    return tavi::waitWhile(std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds), busy);
}
