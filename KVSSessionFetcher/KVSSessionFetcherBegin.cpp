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
    if (m_sessionTask || isFetching() || m_isFetchUnderway || m_userStoppedFetching) {
        // A fetcher runs one fetch: the second caller hears of its mistake, the
        // first fetch carries on untouched, whatever it is waiting for (its
        // authorizer, a retry, a service slot). A stop is final.
        const Error error = beginFailureError(KVSSessionFetcherErrorDownloadFailed, m_request);
        if (handler && m_callbackQueue) {
            dispatchAsync(m_callbackQueue, [handler, error] { handler(std::nullopt, error); });
        }
        return;
    }
    m_completionHandler = std::move(handler);
    m_isFetchUnderway = true;
    beginFetchMayDelay(true, true, true);
}

void KVSSessionFetcher::beginFetchWithDelegate(DidFinishSelector didFinish)
{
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
    const QUrl origin = m_callerOrigin.isEmpty() && m_request ? m_request->url : m_callerOrigin;
    return isSameOrigin(origin, url);
}

void KVSSessionFetcher::beginFetchMayDelay(bool mayDelay, bool mayAuthorize, bool mayDecorate)
{
    const auto self = shared_from_this();
    if (endIfUserStopped()) {
        return;
    }
    // 1-3
    const QUrl url = m_request ? m_request->url : QUrl();
    if (!m_initialBeginFetchDate) {
        m_initialBeginFetchDate = QDateTime::currentDateTimeUtc();
        m_callerOrigin = url;
    }
    if (m_sessionTask) {
        failToBeginFetchWithError(beginFailureError(KVSSessionFetcherErrorDownloadFailed, m_request));
        return;
    }
    if (!m_request && !m_sessionIdentifier.isEmpty()) {
        beginReconnectedFetch();
        return;
    }
    if (url.isEmpty()) {
        failToBeginFetchWithError(beginFailureError(KVSSessionFetcherErrorDownloadFailed, m_request));
        return;
    }
    // 5
    if (!m_bodyFileURL.isEmpty() && !QFileInfo::exists(m_bodyFileURL)) {
        const Error error(kNSCocoaErrorDomain, kFileReadNoSuchFileError,
                          {{Error::localizedDescriptionKey, QStringLiteral("The file does not exist.")}});
        tavi::log::event(lcFetcher(), u"fetcher.bodyFileUnreachable", {{QStringLiteral("path"), m_bodyFileURL}});
        failToBeginFetchWithError(error);
        return;
    }
    // 6: nothing on this platform enforces secure transport, so the check always runs.
    const QString scheme = url.scheme();
    if (scheme != u"data") {
        bool allowed = scheme.compare(u"https", Qt::CaseInsensitive) == 0;
        for (const QString &insecure : std::as_const(m_allowedInsecureSchemes)) {
            allowed = allowed || scheme.compare(insecure, Qt::CaseInsensitive) == 0;
        }
        allowed = allowed || (isLocalHostRequest(url) && m_allowLocalhostRequest);
        if (!allowed) {
            tavi::log::event(lcFetcher(), u"fetcher.insecureFetchDisallowed",
                             {{QStringLiteral("url"), loggableUrl(url)}});
            failToBeginFetchWithError(beginFailureError(KVSSessionFetcherErrorInsecureRequest, m_request));
            return;
        }
    }
    // 7-9
    if (!m_cookieStorage) {
        m_cookieStorage = staticCookieStorage();
    }
    m_usingBackgroundSession = (m_userRequestedBackgroundSession || !m_sessionIdentifier.isEmpty()) &&
                               canFetchWithBackgroundSession() && scheme != u"data";
    m_canShareSession = m_service != nullptr && !m_usingBackgroundSession;
    if (!m_session) {
        if (m_canShareSession) {
            std::weak_ptr<KVSSessionFetcher> weak = self;
            m_session = m_service->sessionWithCreationBlock([weak](std::shared_ptr<UrlSessionDelegate> delegate) {
                const auto fetcher = weak.lock();
                return fetcher ? fetcher->createSessionWithDelegate(std::move(delegate)) : nullptr;
            });
        } else {
            m_session = createSessionWithDelegate(nullptr);
        }
    }
    // 11
    m_downloadedData.reset();
    m_downloadedLength = 0;
    if (m_servicePriority == std::numeric_limits<qint64>::min()) {
        mayDelay = false;
    }
    if (mayDelay && m_service && !m_service->fetcherShouldBeginFetching(self)) {
        dropSharedSession();
        return;
    }
    // 12
    if (!m_request->hasValue("User-Agent")) {
        if (m_userAgentProvider) {
            if (const auto cached = m_userAgentProvider->cachedUserAgent()) {
                m_request->setValue(cached->toUtf8(), "User-Agent");
            } else {
                updateUserAgentAsynchronously(mayDelay, mayAuthorize, mayDecorate);
                return;
            }
        }
    }
    // 13
    const std::optional<QByteArray> override = m_request->value("X-HTTP-Method-Override");
    const QByteArray method = override ? *override : m_request->httpMethod;
    bool isGet = method.isEmpty() || method == "GET";
    const bool needsUploadTask = m_useUploadTask || !m_bodyFileURL.isEmpty() || m_bodyStreamProvider;
    if (m_bodyData || m_bodyStreamProvider || m_request->httpBody) {
        if (isGet) {
            m_request->httpMethod = "POST";
            isGet = false;
        }
        if (m_bodyData && !needsUploadTask) {
            m_request->httpBody = m_bodyData;
        }
    }
    // 14: an authorizer signs for the origin the caller named, never for one a
    // redirect led to, so a retry there goes out without its token.
    if (mayAuthorize && m_authorizer && scheme != u"data" && isCallerOrigin(url) &&
        !m_authorizer->isAuthorizedRequest(*m_request)) {
        dropSharedSession();
        authorizeRequest();
        return;
    }
    // 15
    if (mayDecorate && m_service && !m_service->decorators().empty()) {
        dropSharedSession();
        applyDecoratorsAtRequestWillStart(0);
        return;
    }
    // 16
    if (m_isRetryEnabled && m_maxRetryInterval <= 0) {
        m_maxRetryInterval = (isGet || method == "HEAD") ? kDefaultGetRetryInterval : kDefaultOtherRetryInterval;
    }
    // 17
    std::shared_ptr<UrlSessionTask> task;
    if (m_session) {
        if (!m_destinationFileURL.isEmpty() && scheme != u"data") {
            task = m_session->downloadTask(*m_request);
        } else if (needsUploadTask) {
            if (!m_bodyFileURL.isEmpty()) {
                task = m_session->uploadTaskFromFile(*m_request, m_bodyFileURL);
            } else if (m_bodyStreamProvider) {
                task = m_session->uploadTaskWithStreamedRequest(*m_request);
            } else {
                task = m_session->uploadTask(*m_request, m_bodyData.value_or(QByteArray()));
            }
        } else {
            task = m_session->dataTask(*m_request);
        }
    }
    if (!task) {
        tavi::log::event(lcFetcher(), u"fetcher.taskCreationFailed", {{QStringLiteral("url"), loggableUrl(url)}});
        failToBeginFetchWithError(beginFailureError(KVSSessionFetcherErrorTaskCreationFailed, m_request));
        return;
    }
    if (task->kind() != UrlSessionTask::Kind::Download && !m_accumulateDataBlock) {
        m_downloadedData = QByteArray();
    }
    // 18-21
    m_sessionTask = task;
    if (!m_taskDescription.isEmpty()) {
        task->setTaskDescription(m_taskDescription);
    }
    if (m_taskPriority >= 0) {
        task->setPriority(m_taskPriority);
    }
    if (!m_initialRequestTime) {
        m_initialRequestTime = std::chrono::steady_clock::now();
    }
    sendStopNotificationIfNeeded();
    m_isStopNotificationNeeded = true;
    postNotification(kKVSSessionFetcherStartedNotification);
    if (m_usingBackgroundSession) {
        addPersistedBackgroundSessionToDefaults();
    }
    if (m_service) {
        m_service->fetcherDidBeginFetching(self);
    }
    if (!m_testBlock) {
        m_testBlock = globalTestBlock();
    }
    m_isUsingTestBlock = bool(m_testBlock);
    // 22
    if (m_isUsingTestBlock) {
        task->setProperty(kSimulatedTaskProperty, true);
        simulateFetchForTestBlock();
        return;
    }
    task->resume();
}

std::shared_ptr<UrlSession> KVSSessionFetcher::createSessionWithDelegate(std::shared_ptr<UrlSessionDelegate> delegate)
{
    UrlSessionConfiguration configuration;
    if (m_usingBackgroundSession) {
        if (m_sessionIdentifier.isEmpty()) {
            createSessionIdentifierWithMetadata(std::nullopt);
        }
        auto &sessions = backgroundSessions();
        {
            std::lock_guard lock(sessions.lock);
            sessions.fetchers.insert(m_sessionIdentifier, weak_from_this());
        }
        configuration = UrlSessionConfiguration::background(m_sessionIdentifier);
    } else if (m_configuration) {
        configuration = *m_configuration; // a caller's configuration keeps its own TLS settings
    } else {
        configuration = UrlSessionConfiguration::ephemeral();
        auto ssl = configuration.sslConfiguration;
        ssl.setProtocol(QSsl::TlsV1_2OrLater);
        configuration.sslConfiguration = ssl;
    }
    configuration.cookieStorage = m_cookieStorage;
    if (m_configurationBlock) {
        m_configurationBlock(*this, configuration);
    }
    const bool fetcherIsDelegate = !(m_canShareSession && delegate);
    auto session = UrlSession::create(configuration, fetcherIsDelegate ? shared_from_this() : std::move(delegate));
    if (fetcherIsDelegate) {
        m_shouldInvalidateSession = true;
    }
    return session;
}

void KVSSessionFetcher::dropSharedSession()
{
    if (m_canShareSession) {
        m_session.reset();
    }
}

void KVSSessionFetcher::updateUserAgentAsynchronously(bool mayDelay, bool mayAuthorize, bool mayDecorate)
{
    std::weak_ptr<KVSSessionFetcher> weak = shared_from_this();
    const auto provider = m_userAgentProvider;
    const QPointer<QObject> queue = m_sessionDelegateQueue;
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
                    fetcher->m_request->setValue(userAgent.toUtf8(), "User-Agent");
                }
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
    m_request = request;
    beginFetchMayDelay(false, false, true);
}

void KVSSessionFetcher::applyDecoratorsAtRequestWillStart(qsizetype index)
{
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
    invokeFetchCallbacksOnCallbackQueue(
        std::nullopt, Error(kKVSSessionFetcherErrorDomain, KVSSessionFetcherErrorUserCancelled), false, true);
    return true;
}

void KVSSessionFetcher::failToBeginFetchWithError(OptionalError error)
{
    const auto self = shared_from_this();
    m_hasStoppedFetching = true;
    m_isFetchUnderway = false;
    invokeFetchCallbacksOnCallbackQueue(
        std::nullopt, error ? error : beginFailureError(KVSSessionFetcherErrorDownloadFailed, m_request), true, true);
    if (m_service) {
        m_service->fetcherDidStop(self, false);
    }
    m_authorizer.reset();
}
