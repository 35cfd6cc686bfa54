/*
 * Starts a fetch by running one pass of ordered steps that check the request, pick a session, get
 * a user agent, authorize, decorate and then create and resume a task. Any step that hands the
 * work to something asynchronous (the service's slot queue, the user-agent provider, the
 * authorizer, the decorator chain) ends the pass, and that work's answer calls beginFetchMayDelay
 * again with the matching flag cleared so the step is not repeated. Each failure goes through
 * failToBeginFetchWithError, which marks the fetcher stopped, so later begins are refused.
 * Sessions are either shared through the service, with the service's delegate, or owned, with the
 * fetcher as delegate; only owned sessions are invalidated on failure.
 */
#include "KVSSessionFetcher/CallbackQueue.h"
#include "KVSSessionFetcher/KVSSessionFetcherInternal.h"
#include "KVSSessionFetcher/KVSSessionFetcherService.h"
#include "KVSSessionFetcher/UrlError.h"
#include "platform/core/EventLog.h"

#include <QFileInfo>
#include <QThreadPool>

using namespace tavi::net;
using namespace tavi::net::detail;
using tavi::Error;

namespace {

Error beginFailureError(qint64 code, const std::optional<UrlRequest> &request)
{
    // The failing URL is attached in fully encoded form, or a placeholder when there is no request
    // or its URL is empty.
    const QString url = request && !request->url.isEmpty() ? request->url.toString(QUrl::FullyEncoded)
                                                           : QStringLiteral("(missing URL)");
    return Error(kKVSSessionFetcherErrorDomain, code, {{kNSURLErrorFailingURLStringErrorKey, url}});
}

// Queries and user info can carry keys and tokens; the log gets neither.
QString loggableUrl(const QUrl &url)
{
    return url.adjusted(QUrl::RemoveQuery | QUrl::RemoveUserInfo | QUrl::RemoveFragment).toString();
}

} // namespace

// ---- Begin ----

void KVSSessionFetcher::beginFetchWithCompletionHandler(CompletionHandler handler)
{
    if (m_sessionTask || isFetching() || m_isFetchUnderway || m_userStoppedFetching || m_hasStoppedFetching) {
        // A fetcher runs one fetch: the second caller hears of its mistake, the
        // first fetch carries on untouched, whatever it is waiting for (its
        // authorizer, a retry, a service slot). A stop is final, and so is the
        // end of the fetch. The first caller's queue went with its callbacks
        // once the fetch ended: the refusal then comes on the main thread.
        const Error error = beginFailureError(KVSSessionFetcherErrorDownloadFailed, m_request);
        // Without a handler the refusal is silent; the current fetch and its handler are not
        // affected either way.
        if (handler) {
            QObject *queue = m_callbackQueue;
            dispatchAsync(queue ? queue : mainQueue(), [handler, error] { handler(std::nullopt, error); });
        }
        return;
    }
    m_completionHandler = std::move(handler);
    // Set before the first pass, so a begin made from inside a callback during this pass is
    // refused.
    m_isFetchUnderway = true;
    beginFetchMayDelay(true, true, true);
}

void KVSSessionFetcher::beginFetchWithDelegate(DidFinishSelector didFinish)
{
    // The wrapper holds the fetcher weakly, so the handler the fetcher stores does not keep the
    // fetcher alive; once it is gone, didFinish is not called.
    std::weak_ptr<KVSSessionFetcher> weak = shared_from_this();
    beginFetchWithCompletionHandler([weak, didFinish](Data data, OptionalError error) {
        const auto fetcher = weak.lock();
        if (fetcher && didFinish) {
            didFinish(*fetcher, std::move(data), std::move(error));
        }
    });
}

void KVSSessionFetcher::beginFetchForRetry()
{
    // Runs every step again with delay, authorization and decoration allowed, leaving the stored
    // completion handler and m_isFetchUnderway as they are.
    beginFetchMayDelay(true, true, true);
}

bool KVSSessionFetcher::isLocalHostRequest(const QUrl &url) const
{
    const QString host = url.host();
    return host.compare(u"localhost", Qt::CaseInsensitive) == 0 || host == u"::1" || host == u"127.0.0.1" ||
           (url.isLocalFile() && host.isEmpty());
}

bool KVSSessionFetcher::isCallerOrigin(const QUrl &url) const
{
    // Until the first begin fixes an origin, the request's own URL is the origin, so a fresh
    // request always counts as the caller's.
    const QUrl origin = m_callerOrigin.isEmpty() && m_request ? m_request->url : m_callerOrigin;
    return isSameOrigin(origin, url);
}

// One pass of beginFetchMayDelay, its steps in the order they run. A check that
// fails has failed the fetch; a step that hands the fetch on (to the service's
// wait for a slot, the user agent, the authorizer or the decorators) ends this
// pass, and a good answer begins the next pass from the top.
struct KVSSessionFetcher::BeginSteps {
    // Holding a shared pointer keeps the fetcher alive for the whole pass, even if a callback
    // during a step drops its last other owner. The URL is empty when there is no request.
    BeginSteps(std::shared_ptr<KVSSessionFetcher> owner, bool delay, bool authorize, bool decorate)
        : self(std::move(owner)),
          fetcher(*self),
          url(fetcher.m_request ? fetcher.m_request->url : QUrl()),
          scheme(url.scheme()),
          mayDelay(delay),
          mayAuthorize(authorize),
          mayDecorate(decorate)
    {
    }

    // The first begin fixes the caller's origin. A fetcher re-created for a
    // background session has no request, only the session to reconnect to.
    bool requestCanBegin()
    {
        if (!fetcher.m_initialBeginFetchDate) {
            fetcher.m_initialBeginFetchDate = QDateTime::currentDateTimeUtc();
            fetcher.m_callerOrigin = url;
        }
        // An existing task means a fetch is already running, so this pass fails rather than
        // starting a second one.
        if (fetcher.m_sessionTask) {
            fetcher.failToBeginFetchWithError(
                beginFailureError(KVSSessionFetcherErrorDownloadFailed, fetcher.m_request));
            return false;
        }
        if (!fetcher.m_request && !fetcher.m_sessionIdentifier.isEmpty()) {
            fetcher.beginReconnectedFetch();
            return false;
        }
        if (url.isEmpty()) {
            fetcher.failToBeginFetchWithError(
                beginFailureError(KVSSessionFetcherErrorDownloadFailed, fetcher.m_request));
            return false;
        }
        return true;
    }

    bool bodyFileExists()
    {
        // Checked before the session is chosen, so a missing upload file fails with a file-read
        // error instead of a network one.
        if (!fetcher.m_bodyFileURL.isEmpty() && !QFileInfo::exists(fetcher.m_bodyFileURL)) {
            const Error error(kNSCocoaErrorDomain, kFileReadNoSuchFileError,
                              {{Error::localizedDescriptionKey, QStringLiteral("The file does not exist.")}});
            tavi::log::event(lcFetcher(), u"fetcher.bodyFileUnreachable",
                             {{QStringLiteral("path"), fetcher.m_bodyFileURL}});
            fetcher.failToBeginFetchWithError(error);
            return false;
        }
        return true;
    }

    // Nothing on this platform enforces secure transport, so the check always runs.
    bool schemeIsAllowed()
    {
        if (scheme == u"data") {
            return true;
        }
        bool allowed = scheme.compare(u"https", Qt::CaseInsensitive) == 0;
        for (const QString &insecure : std::as_const(fetcher.m_allowedInsecureSchemes)) {
            allowed = allowed || scheme.compare(insecure, Qt::CaseInsensitive) == 0;
        }
        allowed = allowed || (fetcher.isLocalHostRequest(url) && fetcher.m_allowLocalhostRequest);
        if (!allowed) {
            tavi::log::event(lcFetcher(), u"fetcher.insecureFetchDisallowed",
                             {{QStringLiteral("url"), loggableUrl(url)}});
            fetcher.failToBeginFetchWithError(
                beginFailureError(KVSSessionFetcherErrorInsecureRequest, fetcher.m_request));
        }
        return allowed;
    }

    void setUpSession()
    {
        if (!fetcher.m_cookieStorage) {
            fetcher.m_cookieStorage = staticCookieStorage();
        }
        // A background session needs a request or an existing identifier, platform support, and a
        // non-data scheme.
        fetcher.m_usingBackgroundSession =
            (fetcher.m_userRequestedBackgroundSession || !fetcher.m_sessionIdentifier.isEmpty()) &&
            fetcher.canFetchWithBackgroundSession() && scheme != u"data";
        fetcher.m_canShareSession = fetcher.m_service != nullptr && !fetcher.m_usingBackgroundSession;
        // An existing session is reused as is; only the flags above are recomputed.
        if (fetcher.m_session) {
            return;
        }
        if (fetcher.m_canShareSession) {
            std::weak_ptr<KVSSessionFetcher> weak = self;
            fetcher.m_session =
                fetcher.m_service->sessionWithCreationBlock([weak](std::shared_ptr<UrlSessionDelegate> delegate) {
                    const auto owner = weak.lock();
                    return owner ? owner->createSessionWithDelegate(std::move(delegate)) : nullptr;
                });
        } else {
            fetcher.m_session = fetcher.createSessionWithDelegate(nullptr);
        }
    }

    // The service may hold the fetch until its host has a free slot. What an
    // earlier attempt downloaded goes first, whether or not this one waits.
    bool waitsForServiceSlot()
    {
        fetcher.m_downloadedData.reset();
        fetcher.m_downloadedLength = 0;
        // The minimum priority value marks the most urgent fetch.
        if (fetcher.m_servicePriority == std::numeric_limits<qint64>::min()) {
            mayDelay = false; // the most urgent fetch never waits for a slot
        }
        if (mayDelay && fetcher.m_service && !fetcher.m_service->fetcherShouldBeginFetching(self)) {
            // A fetch waiting in the queue gives up its shared session and gets one again on its
            // next pass.
            fetcher.dropSharedSession();
            return true;
        }
        return false;
    }

    bool waitsForUserAgent()
    {
        // Safe to dereference: requestCanBegin returns true only when the URL is non-empty, which
        // requires a request. A caller-set header or the lack of a provider skips this step.
        if (fetcher.m_request->hasValue("User-Agent") || !fetcher.m_userAgentProvider) {
            return false;
        }
        if (const auto cached = fetcher.m_userAgentProvider->cachedUserAgent()) {
            // A cached agent is applied at once, so the pass goes on without an asynchronous step.
            fetcher.m_request->setValue(cached->toUtf8(), "User-Agent");
            return false;
        }
        fetcher.updateUserAgentAsynchronously(mayDelay, mayAuthorize, mayDecorate);
        return true;
    }

    // A body makes a GET a POST. Bytes that need no upload task go in the request itself.
    void settleMethodAndBody()
    {
        const std::optional<QByteArray> override = fetcher.m_request->value("X-HTTP-Method-Override");
        // The override header, when present, decides whether the request counts as a GET. An empty
        // method is treated as GET.
        method = override ? *override : fetcher.m_request->httpMethod;
        isGet = method.isEmpty() || method == "GET";
        needsUploadTask = fetcher.m_useUploadTask || !fetcher.m_bodyFileURL.isEmpty() || fetcher.m_bodyStreamProvider;
        if (fetcher.m_bodyData || fetcher.m_bodyStreamProvider || fetcher.m_request->httpBody) {
            if (isGet) {
                // Only the request's method changes; an override header is left as it was.
                fetcher.m_request->httpMethod = "POST";
                isGet = false;
            }
            // Body data bound for an upload task is passed to the task instead, so it is not also
            // placed in the request.
            if (fetcher.m_bodyData && !needsUploadTask) {
                fetcher.m_request->httpBody = fetcher.m_bodyData;
            }
        }
    }

    // An authorizer signs for the origin the caller named, never for one a
    // redirect led to, so a retry there goes out without its token.
    bool handedToAuthorizer()
    {
        // Requests that are already authorized, data URLs and other origins all skip the
        // authorizer.
        if (mayAuthorize && fetcher.m_authorizer && scheme != u"data" && fetcher.isCallerOrigin(url) &&
            !fetcher.m_authorizer->isAuthorizedRequest(*fetcher.m_request)) {
            // The shared session is dropped while waiting; the next pass gets a session again.
            fetcher.dropSharedSession();
            fetcher.authorizeRequest();
            return true;
        }
        return false;
    }

    bool handedToDecorators()
    {
        if (mayDecorate && fetcher.m_service && !fetcher.m_service->decorators().empty()) {
            fetcher.dropSharedSession();
            // The chain starts at the first decorator; when it ends, beginFetchMayDelay runs again
            // with decoration off.
            fetcher.applyDecoratorsAtRequestWillStart(0);
            return true;
        }
        return false;
    }

    // Retries enabled without a longest wait get their method's.
    void setDefaultRetryInterval()
    {
        // HEAD is treated like GET here; any other method gets the other default interval.
        if (fetcher.m_isRetryEnabled && fetcher.m_maxRetryInterval <= 0) {
            fetcher.m_maxRetryInterval =
                (isGet || method == "HEAD") ? kDefaultGetRetryInterval : kDefaultOtherRetryInterval;
        }
    }

    std::shared_ptr<UrlSessionTask> createTask()
    {
        std::shared_ptr<UrlSessionTask> task;
        const auto &session = fetcher.m_session;
        if (session) {
            // Priority is destination file (download), then an upload (file, stream, in-memory
            // bytes), then a plain data task. Data URLs never become downloads.
            if (!fetcher.m_destinationFileURL.isEmpty() && scheme != u"data") {
                task = session->downloadTask(*fetcher.m_request);
            } else if (needsUploadTask) {
                if (!fetcher.m_bodyFileURL.isEmpty()) {
                    task = session->uploadTaskFromFile(*fetcher.m_request, fetcher.m_bodyFileURL);
                } else if (fetcher.m_bodyStreamProvider) {
                    task = session->uploadTaskWithStreamedRequest(*fetcher.m_request);
                } else {
                    task = session->uploadTask(*fetcher.m_request, fetcher.m_bodyData.value_or(QByteArray()));
                }
            } else {
                task = session->dataTask(*fetcher.m_request);
            }
        }
        // A missing session and a session that made no task both fail the fetch with the same
        // error.
        if (!task) {
            tavi::log::event(lcFetcher(), u"fetcher.taskCreationFailed", {{QStringLiteral("url"), loggableUrl(url)}});
            fetcher.failToBeginFetchWithError(
                beginFailureError(KVSSessionFetcherErrorTaskCreationFailed, fetcher.m_request));
        }
        return task;
    }

    void recordStart(const std::shared_ptr<UrlSessionTask> &task)
    {
        // Downloads write to a file, and an accumulate block receives its data directly; every
        // other task gets an empty buffer.
        if (task->kind() != UrlSessionTask::Kind::Download && !fetcher.m_accumulateDataBlock) {
            fetcher.m_downloadedData = QByteArray();
        }
        fetcher.m_sessionTask = task;
        if (!fetcher.m_taskDescription.isEmpty()) {
            task->setTaskDescription(fetcher.m_taskDescription);
        }
        if (fetcher.m_taskPriority >= 0) {
            task->setPriority(fetcher.m_taskPriority);
        }
        if (!fetcher.m_initialRequestTime) {
            fetcher.m_initialRequestTime = std::chrono::steady_clock::now();
        }
        // A stop notice still owed from an earlier attempt is sent first, so each start is
        // preceded by a stop for the previous one.
        fetcher.sendStopNotificationIfNeeded();
        fetcher.m_isStopNotificationNeeded = true;
        fetcher.postNotification(kKVSSessionFetcherStartedNotification);
        if (fetcher.m_usingBackgroundSession) {
            // Persisted only once a task exists, so a failed begin leaves no entry to reconnect to
            // at launch.
            fetcher.addPersistedBackgroundSessionToDefaults();
        }
        if (fetcher.m_service) {
            fetcher.m_service->fetcherDidBeginFetching(self);
        }
        if (!fetcher.m_testBlock) {
            // A fetcher without its own test block falls back to the global one.
            fetcher.m_testBlock = globalTestBlock();
        }
        fetcher.m_isUsingTestBlock = bool(fetcher.m_testBlock);
    }

    // A test block answers in the server's place: the task is never resumed.
    void run(const std::shared_ptr<UrlSessionTask> &task)
    {
        if (fetcher.m_isUsingTestBlock) {
            task->setProperty(kSimulatedTaskProperty, true);
            fetcher.simulateFetchForTestBlock();
            return;
        }
        // The previous attempt's early-end error is cleared before the new task is resumed.
        fetcher.m_taskEndedEarlyError.reset();
        task->resume();
        fetcher.armResponseDeadline(task);
    }

    const std::shared_ptr<KVSSessionFetcher> self;
    KVSSessionFetcher &fetcher;
    const QUrl url;
    const QString scheme;
    bool mayDelay;
    const bool mayAuthorize;
    const bool mayDecorate;
    QByteArray method;
    bool isGet = false;
    bool needsUploadTask = false;
};

void KVSSessionFetcher::beginFetchMayDelay(bool mayDelay, bool mayAuthorize, bool mayDecorate)
{
    const auto self = shared_from_this();
    // A stop made between passes ends the fetch here with a cancellation error.
    if (endIfUserStopped()) {
        return;
    }
    BeginSteps begin(self, mayDelay, mayAuthorize, mayDecorate);
    // Each check reports its own failure, so the pass just returns.
    if (!begin.requestCanBegin() || !begin.bodyFileExists() || !begin.schemeIsAllowed()) {
        return;
    }
    begin.setUpSession();
    // Waiting for a slot or a user agent ends the pass; the later answer starts a new pass.
    if (begin.waitsForServiceSlot() || begin.waitsForUserAgent()) {
        return;
    }
    begin.settleMethodAndBody();
    // Authorization runs before decoration; each re-enters with its own flag cleared.
    if (begin.handedToAuthorizer() || begin.handedToDecorators()) {
        return;
    }
    begin.setDefaultRetryInterval();
    const auto task = begin.createTask();
    if (!task) {
        return;
    }
    begin.recordStart(task);
    begin.run(task);
}

std::shared_ptr<UrlSession> KVSSessionFetcher::createSessionWithDelegate(std::shared_ptr<UrlSessionDelegate> delegate)
{
    UrlSessionConfiguration configuration;
    if (m_usingBackgroundSession) {
        // A background configuration needs an identifier, so one is created here with no caller
        // metadata.
        if (m_sessionIdentifier.isEmpty()) {
            createSessionIdentifierWithMetadata(std::nullopt);
        }
        auto &sessions = backgroundSessions();
        {
            std::lock_guard lock(sessions.lock);
            // Registered weakly under the identifier, so fetcherWithSessionIdentifier can find
            // this fetcher.
            sessions.fetchers.insert(m_sessionIdentifier, weak_from_this());
        }
        configuration = UrlSessionConfiguration::background(m_sessionIdentifier);
    } else if (m_configuration) {
        configuration = *m_configuration; // a caller's configuration keeps its own TLS settings
    } else {
        configuration = UrlSessionConfiguration::ephemeral();
        auto ssl = configuration.sslConfiguration;
        // Ephemeral sessions made here accept only TLS 1.2 or later.
        ssl.setProtocol(QSsl::TlsV1_2OrLater);
        configuration.sslConfiguration = ssl;
    }
    configuration.cookieStorage = m_cookieStorage;
    // The configuration block runs last, so it can override anything set above, cookie storage
    // included.
    if (m_configurationBlock) {
        m_configurationBlock(*this, configuration);
    }
    // The service's delegate is used only for a shared session that came with one; in every other
    // case the fetcher is the delegate and owns invalidating the session.
    const bool fetcherIsDelegate = !(m_canShareSession && delegate);
    auto session = UrlSession::create(configuration, fetcherIsDelegate ? shared_from_this() : std::move(delegate));
    if (fetcherIsDelegate) {
        m_shouldInvalidateSession = true;
    }
    return session;
}

void KVSSessionFetcher::dropSharedSession()
{
    // An owned session is kept, because the fetcher is its delegate and must invalidate it itself.
    if (m_canShareSession) {
        m_session.reset();
    }
}

void KVSSessionFetcher::updateUserAgentAsynchronously(bool mayDelay, bool mayAuthorize, bool mayDecorate)
{
    std::weak_ptr<KVSSessionFetcher> weak = shared_from_this();
    const auto provider = m_userAgentProvider;
    const QPointer<QObject> queue = m_sessionDelegateQueue;
    // The provider runs on a pool thread, so a slow lookup does not block the fetcher's queue. The
    // answer goes back to the delegate queue, or to the main queue if that queue is gone.
    QThreadPool::globalInstance()->start([weak, provider, queue, mayDelay, mayAuthorize, mayDecorate] {
        const QString userAgent = provider->userAgent();
        QMetaObject::invokeMethod(
            queue ? queue.data() : mainQueue(),
            [weak, userAgent, mayDelay, mayAuthorize, mayDecorate] {
                const auto fetcher = weak.lock();
                if (!fetcher) {
                    return;
                }
                if (fetcher->m_request) {
                    // Setting the header makes the next pass's user-agent step return at once.
                    fetcher->m_request->setValue(userAgent.toUtf8(), "User-Agent");
                }
                // The same flags are passed on, so slot, authorization and decoration checks still
                // run.
                if (!fetcher->endIfUserStopped()) {
                    fetcher->beginFetchMayDelay(mayDelay, mayAuthorize, mayDecorate);
                }
            },
            Qt::QueuedConnection);
    });
}

void KVSSessionFetcher::authorizeRequest()
{
    std::weak_ptr<KVSSessionFetcher> weak = shared_from_this();
    const auto authorizer = m_authorizer;
    // Authorizers answer on queues of their own.
    const auto finished = deliveredOn(
        m_sessionDelegateQueue,
        std::function<void(UrlRequest, OptionalError)>([weak](UrlRequest signedRequest, OptionalError error) {
            if (const auto fetcher = weak.lock()) {
                fetcher->authorizerFinished(signedRequest, error);
            }
        }));
    if (authorizer->respondsToAuthorizeRequestCompletion()) {
        // The completion variant gets a copy; the stored request is only replaced by
        // authorizerFinished.
        const UrlRequest copy = *m_request;
        authorizer->authorizeRequestWithCompletion(copy,
                                                   [finished](const UrlRequest &signedRequest, OptionalError error) {
                                                       finished(signedRequest, std::move(error));
                                                   });
    } else if (authorizer->respondsToAuthorizeRequestDelegate()) {
        authorizer->authorizeRequest(*m_request,
                                     [finished](KVSFetcherAuthorizationProtocol &, const UrlRequest &signedRequest,
                                                OptionalError error) { finished(signedRequest, std::move(error)); });
    } else {
        // An authorizer that supports neither call is skipped, and the fetch goes on unauthorized.
        beginFetchMayDelay(false, false, true);
    }
}

void KVSSessionFetcher::authorizerFinished(const UrlRequest &request, const OptionalError &error)
{
    if (endIfUserStopped()) {
        return; // an authorizer may ignore stopAuthorizationForRequest
    }
    if (error) {
        failToBeginFetchWithError(error);
        return;
    }
    // The signed request replaces the stored one before the pass that creates the task.
    m_request = request;
    // Delay is also off now, because the service slot was granted before authorization.
    beginFetchMayDelay(false, false, true);
}

void KVSSessionFetcher::applyDecoratorsAtRequestWillStart(qsizetype index)
{
    // The decorator list is read again at each step. With two decorators, indexes 0 and 1 run in
    // turn, and index 2 starts the final pass.
    const auto decorators =
        m_service ? m_service->decorators() : std::vector<std::shared_ptr<KVSFetcherDecoratorProtocol>>{};
    if (index >= qsizetype(decorators.size())) {
        beginFetchMayDelay(false, false, false);
        return;
    }
    std::weak_ptr<KVSSessionFetcher> weak = shared_from_this();
    using Answer = std::function<void(std::optional<UrlRequest>, OptionalError)>;
    decorators[size_t(index)]->fetcherWillStart(
        *this, deliveredOn(m_sessionDelegateQueue,
                           Answer([weak, index](std::optional<UrlRequest> request, OptionalError error) {
                               const auto fetcher = weak.lock();
                               if (!fetcher || fetcher->endIfUserStopped()) {
                                   return;
                               }
                               if (error) {
                                   fetcher->failToBeginFetchWithError(error);
                                   return;
                               }
                               // A decorator may answer with no request, keeping the current one
                               // unchanged.
                               if (request) {
                                   fetcher->m_request = *request;
                               }
                               fetcher->applyDecoratorsAtRequestWillStart(index + 1);
                           })));
}

bool KVSSessionFetcher::endIfUserStopped()
{
    if (!m_userStoppedFetching) {
        return false;
    }
    // The fetch ends with a user-cancelled error.
    invokeFetchCallbacksOnCallbackQueue(
        std::nullopt, Error(kKVSSessionFetcherErrorDomain, KVSSessionFetcherErrorUserCancelled), false, true);
    return true;
}

void KVSSessionFetcher::failToBeginFetchWithError(OptionalError error)
{
    // Keeps the fetcher alive while callbacks and the service may release it.
    const auto self = shared_from_this();
    // Marks the fetcher stopped, so every later begin is refused.
    m_hasStoppedFetching = true;
    m_isFetchUnderway = false;
    invokeFetchCallbacksOnCallbackQueue(
        std::nullopt, error ? error : beginFailureError(KVSSessionFetcherErrorDownloadFailed, m_request), true, true);
    if (m_service) {
        m_service->fetcherDidStop(self, false);
    }
    // Dropped so a retained authorizer does not outlive the failed fetch through this fetcher.
    m_authorizer.reset();
    // A session of our own holds us as its delegate until it is invalidated;
    // left alone after a failed begin, the two would keep each other alive.
    if (m_shouldInvalidateSession && m_session) {
        std::exchange(m_session, nullptr)->finishTasksAndInvalidate();
    }
}
