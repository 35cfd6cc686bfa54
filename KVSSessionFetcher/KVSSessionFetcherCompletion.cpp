/*
 * Finishes a fetch once its session task reports completion. didCompleteWithError sorts the
 * outcome into one of five paths: a simulated task, a plain stop, a stop that still calls the
 * handler, a failure or a success. finishWithError then either starts a retry timer or builds the
 * final data and error, writing downloaded bytes to a destination file on success. Delivery first
 * runs the service's decorators one at a time, each resuming the chain with the next index. It
 * then queues the completion handler through invokeOnCallbackQueue, which counts pending blocks in
 * m_callbackGroup and decides when each block runs whether it still may, given the stop flags.
 */
#include "KVSSessionFetcher/CallbackQueue.h"
#include "KVSSessionFetcher/KVSSessionFetcherInternal.h"
#include "KVSSessionFetcher/KVSSessionFetcherService.h"
#include "KVSSessionFetcher/NotificationCenter.h"
#include "KVSSessionFetcher/UrlError.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

using namespace tavi::net;
using namespace tavi::net::detail;
using tavi::Error;

// ---- Completion ----

Error KVSSessionFetcher::cancelledError(const OptionalError &underlying)
{
    // The error always uses the UserCancelled code, and the error that ended the task, if any,
    // rides along as the underlying error.
    QVariantMap info{{Error::localizedDescriptionKey, QStringLiteral("Operation cancelled")}};
    if (underlying) {
        info.insert(Error::underlyingErrorKey, QVariant::fromValue(*underlying));
    }
    return Error(kKVSSessionFetcherErrorDomain, KVSSessionFetcherErrorUserCancelled, info);
}

// The HTTP status itself becomes the error code, so a 404 yields code 404 in the status domain.
Error KVSSessionFetcher::statusError(int status, const Data &body, const std::optional<QByteArray> &contentType)
{
    QVariantMap info;
    // An empty body adds nothing, and the content type is recorded only alongside a body.
    if (body && !body->isEmpty()) {
        info.insert(kKVSSessionFetcherStatusDataKey, *body);
        if (contentType) {
            info.insert(kKVSSessionFetcherStatusDataContentTypeKey, QString::fromLatin1(*contentType));
        }
    }
    return Error(kKVSSessionFetcherStatusDomain, status, info);
}

void KVSSessionFetcher::didCompleteWithError(UrlSession &, UrlSessionTask &task, const OptionalError &givenError)
{
    // Holds a strong reference for the rest of the call; shared_from_this requires the fetcher to
    // be owned by a std::shared_ptr already.
    const auto self = shared_from_this();
    // A simulated task ends silently, doing only a pending session invalidation, unless the user
    // stopped with the completion handler still expected.
    if (task.property(kSimulatedTaskProperty).toBool() &&
        !(m_userStoppedFetching && m_stopFetchingTriggersCompletionHandler)) {
        if (m_sessionNeedingInvalidation) {
            // std::exchange clears the member before invalidating, so one stored session is
            // invalidated at most once through it.
            std::exchange(m_sessionNeedingInvalidation, nullptr)->finishTasksAndInvalidate();
        }
        return;
    }
    if (m_userStoppedFetching && !m_stopFetchingTriggersCompletionHandler) {
        // The task cancelled by a stop reports in: whatever status it had seen,
        // the caller is done with this fetch, so nothing is retried.
        if (m_sessionNeedingInvalidation) {
            std::exchange(m_sessionNeedingInvalidation, nullptr)->finishTasksAndInvalidate();
        }
        sendStopNotificationIfNeeded();
        return;
    }
    setSessionTask(task);
    const int status = statusCode();
    const bool stoppedWithCompletion = m_userStoppedFetching && m_stopFetchingTriggersCompletionHandler;
    // An error passed in by the session wins; otherwise any error recorded when the download
    // finished is used.
    OptionalError error = givenError ? givenError : m_downloadFinishedError;
    // The early-end error applies only to the fetcher's current task and is consumed here, so it
    // cannot surface on a later completion.
    if (m_taskEndedEarlyError && m_sessionTask.get() == &task) {
        error = std::exchange(m_taskEndedEarlyError, std::nullopt);
    }
    // The unsigned cast makes a negative status count as failed (-1 becomes 4294967295); 204
    // passes and 404 fails.
    const bool failed = error.has_value() || unsigned(status) >= 300;
    if (!failed && !stoppedWithCompletion) {
        // The body length is taken from the bytes the task sent, and only on a clean, unstopped
        // completion.
        m_bodyLength = task.countOfBytesSent();
    }
    if (stoppedWithCompletion) {
        if (m_sessionNeedingInvalidation) {
            std::exchange(m_sessionNeedingInvalidation, nullptr)->finishTasksAndInvalidate();
        }
        // Any error seen is wrapped as the underlying error of a cancellation, and no retry is
        // asked for.
        finishWithError(cancelledError(error), false);
        return;
    }
    if (failed) {
        if (m_sessionNeedingInvalidation) {
            std::exchange(m_sessionNeedingInvalidation, nullptr)->finishTasksAndInvalidate();
        }
        // The retry decision may answer later; the weak pointer lets the fetcher go away
        // meanwhile, and then nothing is finished.
        std::weak_ptr<KVSSessionFetcher> weak = self;
        shouldRetryNowForStatus(status, error, false, [weak, error](bool shouldRetry) {
            if (const auto fetcher = weak.lock()) {
                fetcher->finishWithError(error, shouldRetry);
            }
        });
        return;
    }
    finishWithError(std::nullopt, false);
}

void KVSSessionFetcher::finishWithError(OptionalError error, bool shouldRetry)
{
    const auto self = shared_from_this();
    const int status = statusCode();
    Data data;
    // A status of 300 or more, or any error, takes the failure path.
    if (status >= 300 || error) {
        if (shouldRetry) {
            // A retry posts the stop notification but invokes no callbacks and leaves the fetch
            // marked underway.
            beginRetryTimer();
            sendStopNotificationIfNeeded();
            return;
        }
        m_isFetchUnderway = false;
        if (!error) {
            // The status error prefers the downloaded body and falls back to the data kept from a
            // failed download task.
            const Data body =
                m_downloadedData && !m_downloadedData->isEmpty() ? m_downloadedData : m_downloadTaskErrorData;
            const auto r = response();
            error = statusError(status, body, r ? r->value("Content-Type") : std::nullopt);
        }
        if (m_downloadedData && !m_downloadedData->isEmpty()) {
            data = m_downloadedData;
        }
        // Retry statistics are added only after at least one retry with a known start time; the
        // elapsed time is in seconds, as a double.
        if (m_retryCount > 0 && m_initialRequestTime) {
            const double elapsed =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - *m_initialRequestTime).count();
            error->userInfo.insert(kKVSSessionFetcherElapsedIntervalWithRetriesKey, elapsed);
            error->userInfo.insert(kKVSSessionFetcherNumberOfRetriesDoneKey, m_retryCount);
        }
    } else {
        m_isFetchUnderway = false;
        // Only a set destination with non-empty downloaded bytes is written; the && chain stops at
        // the first failed step, so commit runs only after a complete write.
        if (!m_destinationFileURL.isEmpty() && m_downloadedData && !m_downloadedData->isEmpty()) {
            QSaveFile out(m_destinationFileURL);
            const bool written = QDir().mkpath(QFileInfo(m_destinationFileURL).absolutePath()) &&
                                 out.open(QIODevice::WriteOnly) &&
                                 out.write(*m_downloadedData) == m_downloadedData->size() && out.commit();
            if (written) {
                // After a successful write, the handler receives no bytes in memory, only the file
                // on disk.
                m_downloadedData.reset();
            } else {
                // A failed write becomes the delivered error, while the downloaded bytes are still
                // handed over.
                m_downloadFinishedError =
                    Error(kNSCocoaErrorDomain, 4, {{Error::localizedDescriptionKey, out.errorString()}});
                error = m_downloadFinishedError;
            }
        }
        data = m_downloadedData;
    }
    sendStopNotificationIfNeeded();
    invokeFetchCallbacksOnCallbackQueue(data, error, true, shouldReleaseCallbacksUponCompletion());
    stopFetchReleasingCallbacks(false);
}

void KVSSessionFetcher::invokeFetchCallbacksOnCallbackQueue(Data data, OptionalError error, bool mayDecorate,
                                                            bool shouldReleaseCallbacks)
{
    // The decorator chain starts at index 0 and calls back here with mayDecorate false, so the
    // decorators run once per delivery.
    if (mayDecorate && m_service && !m_service->decorators().empty()) {
        applyDecoratorsAtRequestDidFinish(0, std::move(data), std::move(error), shouldReleaseCallbacks);
        return;
    }
    // The handler and queue are copied first, because releaseCallbacks may clear the members.
    const CompletionHandler handler = m_completionHandler;
    QObject *queue = m_callbackQueue;
    if (shouldReleaseCallbacks) {
        releaseCallbacks();
    }
    // Without a handler, nothing is queued, not even the completion notification.
    if (handler) {
        const auto self = shared_from_this();
        invokeOnCallbackQueue(queue, false, [self, handler, data, error] {
            handler(data, error);
            QVariantMap info;
            if (data) {
                info.insert(kKVSSessionFetcherCompletionDataKey, *data);
            }
            if (error) {
                info.insert(kKVSSessionFetcherCompletionErrorKey, QVariant::fromValue(*error));
            }
            // The notification is posted after the handler returns, carrying whichever of data and
            // error exist.
            self->postNotification(kKVSSessionFetcherCompletionInvokedNotification, info);
        });
    }
}

void KVSSessionFetcher::applyDecoratorsAtRequestDidFinish(qsizetype index, Data data, OptionalError error,
                                                          bool shouldReleaseCallbacks)
{
    // The list is read again at each step; with no service, it is empty and the chain ends at
    // once.
    const auto decorators =
        m_service ? m_service->decorators() : std::vector<std::shared_ptr<KVSFetcherDecoratorProtocol>>{};
    // Past the last decorator, the result is delivered without decorating.
    if (index >= qsizetype(decorators.size())) {
        invokeFetchCallbacksOnCallbackQueue(data, error, false, shouldReleaseCallbacks);
        return;
    }
    std::weak_ptr<KVSSessionFetcher> weak = shared_from_this();
    // The continuation passes on the data and error it captured, so what a decorator is handed
    // cannot change what later steps receive.
    decorators[size_t(index)]->fetcherDidFinish(
        *this, data, error,
        deliveredOn(m_sessionDelegateQueue, std::function<void()>([weak, index, data, error, shouldReleaseCallbacks] {
                        if (const auto fetcher = weak.lock()) {
                            fetcher->applyDecoratorsAtRequestDidFinish(index + 1, data, error, shouldReleaseCallbacks);
                        }
                    })));
}

void KVSSessionFetcher::invokeOnCallbackQueue(QObject *queue, bool afterUserStopped, std::function<void()> block)
{
    // With no queue, the block is dropped and the pending count is untouched.
    if (!queue) {
        return;
    }
    // Incremented before dispatch and decremented after the block, whether it ran or was skipped.
    ++m_callbackGroup;
    const auto self = shared_from_this();
    // Taken now: the block may run on another thread while this one goes on
    // changing the fetcher. The stop flags are atomic and read when it runs.
    const auto service = m_service;
    const auto beganAt = m_initialBeginFetchDate;
    const QPointer<QObject> release = releaseQueue();
    dispatchAsync(queue, [self, service, beganAt, afterUserStopped, release, block = std::move(block)]() mutable {
        // A stop that triggers the handler, or an explicit afterUserStopped, lets the block run
        // regardless. Otherwise, a fetch begun at 5s is skipped when the service stopped all
        // fetchers at 7s, because 5 <= 7.
        bool run = afterUserStopped || self->m_stopFetchingTriggersCompletionHandler;
        if (!run) {
            run = !self->m_userStoppedFetching;
            if (run && service) {
                const auto stoppedAll = service->stoppedAllFetchersDate();
                run = !(stoppedAll && beganAt && *beganAt <= *stoppedAll);
            }
        }
        if (run) {
            // A throwing callback is only logged, so the pending count is still decremented.
            try {
                block();
            } catch (const std::exception &e) {
                qCWarning(lcFetcher, "a fetch callback threw: %s", e.what());
            } catch (...) {
                qCWarning(lcFetcher, "a fetch callback threw");
            }
        }
        --self->m_callbackGroup;
        // The last hold on a fetcher may be this one: it is let go where the
        // fetcher lives, never on a caller's worker thread.
        if (release && QThread::currentThread() != release->thread()) {
            QMetaObject::invokeMethod(
                release, [keep = std::move(self), ran = std::move(block)] {}, Qt::QueuedConnection);
        }
    });
}

void KVSSessionFetcher::invokeOnCallbackQueueUnlessStopped(std::function<void()> block)
{
    invokeOnCallbackQueue(m_callbackQueue, false, std::move(block));
}

void KVSSessionFetcher::invokeOnCallbackQueueAfterUserStopped(bool afterUserStopped, std::function<void()> block)
{
    invokeOnCallbackQueue(m_callbackQueue, afterUserStopped, std::move(block));
}

void KVSSessionFetcher::postNotification(const QString &name, const QVariantMap &userInfo)
{
    NotificationCenter::defaultCenter().post(name, this, userInfo);
}

void KVSSessionFetcher::sendStopNotificationIfNeeded()
{
    // The flag is cleared as it is read, so one pending stop posts the notification once.
    if (std::exchange(m_isStopNotificationNeeded, false)) {
        postNotification(kKVSSessionFetcherStoppedNotification);
    }
}
