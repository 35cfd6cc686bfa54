#include "KVSSessionFetcher/KVSSessionFetcher.h"

#include "KVSSessionFetcher/CallbackQueue.h"
#include "KVSSessionFetcher/KVSSessionFetcherService.h"
#include "KVSSessionFetcher/NotificationCenter.h"
#include "KVSSessionFetcher/UrlError.h"
#include "platform/core/EventLog.h"
#include "platform/core/SettingsStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>
#include <QLocale>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QThread>
#include <QThreadPool>
#include <QTimeZone>

#include <cmath>
#include <cstdlib>
#include <cxxabi.h>
#include <mutex>
#include <typeinfo>

Q_LOGGING_CATEGORY(lcFetcher, "tavi.fetcher")

using namespace tavi::net;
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

QObject *mainQueue()
{
    return QCoreApplication::instance();
}

// An answer to the session (or to the fetcher's own begin steps) may come from a
// caller's block on any thread; it is carried out on the delegate queue, where
// the session and the fetcher's state live.
template <class... Args>
std::function<void(Args...)> deliveredOn(QPointer<QObject> queue, std::function<void(Args...)> answer)
{
    return [queue, answer = std::move(answer)](Args... args) {
        QObject *target = queue ? queue.data() : mainQueue();
        if (QThread::currentThread() == target->thread()) {
            answer(std::move(args)...);
            return;
        }
        QMetaObject::invokeMethod(target, [answer, args...]() mutable { answer(std::move(args)...); },
                                  Qt::QueuedConnection);
    };
}

// Marks a task that a test block answers: it is never resumed, and its end
// (a cancel when the fetch stops or retries) is no outcome of the fetch.
constexpr char kSimulatedTaskProperty[] = "tavi.simulatedByTestBlock";

std::mutex &globalTestBlockLock()
{
    static std::mutex lock;
    return lock;
}

KVSSessionFetcher::TestBlock &globalTestBlockStorage()
{
    static KVSSessionFetcher::TestBlock block;
    return block;
}

// Background-session state shared by all fetchers: identifiers of live fetchers,
// the store of running identifiers and the wait for a re-created session's task.
struct BackgroundSessions
{
    std::mutex lock;
    QHash<QString, std::weak_ptr<KVSSessionFetcher>> fetchers;
    std::shared_ptr<tavi::SettingsStore> defaults;
    std::chrono::milliseconds taskWait = KVSSessionFetcher::kBackgroundSessionTaskWait;
};

BackgroundSessions &backgroundSessions()
{
    static BackgroundSessions sessions;
    return sessions;
}

bool isLiveIdentifier(const QString &identifier)
{
    auto &sessions = backgroundSessions();
    std::lock_guard lock(sessions.lock);
    const auto found = sessions.fetchers.constFind(identifier);
    return found != sessions.fetchers.cend() && !found->expired();
}

} // namespace

std::shared_ptr<KVSSessionFetcher> KVSSessionFetcher::create(std::optional<UrlRequest> request,
                                                             std::optional<UrlSessionConfiguration> configuration)
{
    return std::shared_ptr<KVSSessionFetcher>(new KVSSessionFetcher(std::move(request), std::move(configuration)));
}

KVSSessionFetcher::KVSSessionFetcher(std::optional<UrlRequest> request, std::optional<UrlSessionConfiguration> configuration)
    : m_request(std::move(request))
    , m_configuration(std::move(configuration))
    , m_callbackQueue(mainQueue())
    , m_sessionDelegateQueue(mainQueue())
    , m_minRetryInterval(randomMinRetryInterval())
{
    if (m_request && m_request->httpBody) {
        m_bodyLength = m_request->httpBody->size();
    }
}

KVSSessionFetcher::~KVSSessionFetcher()
{
    if (!m_sessionIdentifier.isEmpty()) {
        auto &sessions = backgroundSessions();
        std::lock_guard lock(sessions.lock);
        const auto found = sessions.fetchers.find(m_sessionIdentifier);
        if (found != sessions.fetchers.end() && found->expired()) {
            sessions.fetchers.erase(found);
        }
    }
}

std::shared_ptr<KVSSessionFetcher> KVSSessionFetcher::fetcherWithRequest(const std::optional<UrlRequest> &request)
{
    return create(request);
}

std::shared_ptr<KVSSessionFetcher> KVSSessionFetcher::fetcherWithURL(const QUrl &url)
{
    return create(UrlRequest(url));
}

std::shared_ptr<KVSSessionFetcher> KVSSessionFetcher::fetcherWithURLString(const QString &string)
{
    return fetcherWithURL(QUrl(string));
}

std::shared_ptr<KVSSessionCookieStorage> KVSSessionFetcher::staticCookieStorage()
{
    return KVSSessionCookieStorage::shared();
}

double KVSSessionFetcher::randomMinRetryInterval()
{
    return 1.0 + QRandomGenerator::global()->bounded(65535) / 65535.0;
}

QString KVSSessionFetcher::description() const
{
    QString what;
    if (m_request && !m_request->url.isEmpty()) {
        what = m_request->url.toString();
    } else if (m_wasCreatedFromBackgroundSession) {
        what = QStringLiteral("<from bg session>");
    } else {
        what = QStringLiteral("<no request>"); // there is no resume data to name here
    }
    // The dynamic class, so that a subclass names itself.
    const char *mangled = typeid(*this).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void *)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    const QString className = QString::fromLatin1(status == 0 && demangled ? demangled.get() : mangled);
    return QStringLiteral("%1 0x%2 (%3)").arg(className).arg(quintptr(this), 0, 16).arg(what);
}

qint64 KVSSessionFetcher::bodyLength() const
{
    if (m_bodyLength == kTransferSizeUnknown) {
        if (m_bodyData) {
            m_bodyLength = m_bodyData->size();
        } else if (!m_bodyFileURL.isEmpty() && QFileInfo(m_bodyFileURL).isFile()) {
            m_bodyLength = QFileInfo(m_bodyFileURL).size();
        }
    }
    return m_bodyLength;
}

// ---- Request and results ----

void KVSSessionFetcher::setRequest(const std::optional<UrlRequest> &request)
{
    if (!isFetching()) {
        m_request = request;
    }
}

void KVSSessionFetcher::setRequestValue(const std::optional<QByteArray> &value, const QByteArray &field)
{
    if (!isFetching()) {
        updateRequestValue(value, field);
    }
}

void KVSSessionFetcher::updateRequestValue(const std::optional<QByteArray> &value, const QByteArray &field)
{
    if (!m_request) {
        m_request.emplace();
    }
    m_request->setValue(value, field);
}

std::optional<UrlResponse> KVSSessionFetcher::response() const
{
    if (m_sessionTask && m_sessionTask->response()) {
        return m_sessionTask->response();
    }
    return m_response;
}

int KVSSessionFetcher::statusCode() const
{
    const auto r = response();
    return r && r->isHttp ? r->statusCode : 0;
}

std::optional<QList<std::pair<QByteArray, QByteArray>>> KVSSessionFetcher::responseHeaders() const
{
    const auto r = response();
    if (!r || !r->isHttp) {
        return std::nullopt;
    }
    return r->headers;
}

void KVSSessionFetcher::setBodyData(const Data &data)
{
    m_bodyData = data;
    m_bodyLength = data ? data->size() : kTransferSizeUnknown;
}

void KVSSessionFetcher::setCallbackQueue(QObject *queue)
{
    m_callbackQueue = queue ? queue : mainQueue();
    if (m_ownedCallbackQueue.get() != queue) {
        m_ownedCallbackQueue.reset();
    }
}

void KVSSessionFetcher::adoptCallbackQueue(std::shared_ptr<QObject> queue)
{
    setCallbackQueue(queue.get());
    m_ownedCallbackQueue = std::move(queue);
}

void KVSSessionFetcher::setSessionDelegateQueue(QObject *queue)
{
    if (isFetching()) {
        return;
    }
    if (queue && queue->thread() != mainQueue()->thread()) {
        // Sessions and their network objects live on the main thread; their
        // delegate calls cannot be made anywhere else.
        qCWarning(lcFetcher, "a session delegate queue must live on the main thread; the main queue is used");
        queue = nullptr;
    }
    m_sessionDelegateQueue = queue ? queue : mainQueue();
}

QObject *KVSSessionFetcher::delegateQueue() const
{
    return m_sessionDelegateQueue ? m_sessionDelegateQueue.data() : mainQueue();
}

void KVSSessionFetcher::setAuthorizer(std::shared_ptr<KVSFetcherAuthorizationProtocol> authorizer)
{
    if (!isFetching()) {
        m_authorizer = std::move(authorizer);
    }
}

void KVSSessionFetcher::setStopFetchingTriggersCompletionHandler(bool value)
{
    if (!m_initialBeginFetchDate) {
        m_stopFetchingTriggersCompletionHandler = value;
    }
}

void KVSSessionFetcher::setProperty(const QString &key, const QVariant &value)
{
    if (value.isValid()) {
        m_properties.insert(key, value);
    } else {
        m_properties.remove(key);
    }
}

bool KVSSessionFetcher::isFetching() const
{
    return m_initialBeginFetchDate.has_value() && !m_hasStoppedFetching;
}

// ---- Begin ----

void KVSSessionFetcher::beginFetchWithCompletionHandler(CompletionHandler handler)
{
    if (m_sessionTask || isFetching()) {
        // A fetcher runs one fetch: the second caller hears of its mistake, the
        // first fetch carries on untouched (also while it is still being authorized).
        const Error error = beginFailureError(KVSSessionFetcherErrorDownloadFailed, m_request);
        if (handler && m_callbackQueue) {
            dispatchAsync(m_callbackQueue, [handler, error] { handler(std::nullopt, error); });
        }
        return;
    }
    m_completionHandler = std::move(handler);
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
    return host.compare(u"localhost", Qt::CaseInsensitive) == 0 || host == u"::1" || host == u"127.0.0.1"
           || (url.isLocalFile() && host.isEmpty());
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
            tavi::log::event(lcFetcher(), u"fetcher.insecureFetchDisallowed", {{QStringLiteral("url"), loggableUrl(url)}});
            failToBeginFetchWithError(beginFailureError(KVSSessionFetcherErrorInsecureRequest, m_request));
            return;
        }
    }
    // 7-9
    if (!m_cookieStorage) {
        m_cookieStorage = staticCookieStorage();
    }
    m_usingBackgroundSession =
        (m_userRequestedBackgroundSession || !m_sessionIdentifier.isEmpty()) && canFetchWithBackgroundSession() && scheme != u"data";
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
    if (mayAuthorize && m_authorizer && scheme != u"data" && isCallerOrigin(url)
        && !m_authorizer->isAuthorizedRequest(*m_request)) {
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
        QMetaObject::invokeMethod(queue ? queue.data() : mainQueue(), [weak, userAgent, mayDelay, mayAuthorize, mayDecorate] {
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
        }, Qt::QueuedConnection);
    });
}

void KVSSessionFetcher::authorizeRequest()
{
    std::weak_ptr<KVSSessionFetcher> weak = shared_from_this();
    const auto authorizer = m_authorizer;
    // Authorizers answer on queues of their own.
    const auto finished = deliveredOn(m_sessionDelegateQueue, std::function<void(UrlRequest, OptionalError)>(
                                                                   [weak](UrlRequest signedRequest, OptionalError error) {
        if (const auto fetcher = weak.lock()) {
            fetcher->authorizerFinished(signedRequest, error);
        }
    }));
    if (authorizer->respondsToAuthorizeRequestCompletion()) {
        const UrlRequest copy = *m_request;
        authorizer->authorizeRequestWithCompletion(copy, [finished](const UrlRequest &signedRequest, OptionalError error) {
            finished(signedRequest, std::move(error));
        });
    } else if (authorizer->respondsToAuthorizeRequestDelegate()) {
        authorizer->authorizeRequest(*m_request, [finished](KVSFetcherAuthorizationProtocol &, const UrlRequest &signedRequest,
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
    const auto decorators = m_service ? m_service->decorators() : std::vector<std::shared_ptr<KVSFetcherDecoratorProtocol>>{};
    if (index >= qsizetype(decorators.size())) {
        beginFetchMayDelay(false, false, false);
        return;
    }
    std::weak_ptr<KVSSessionFetcher> weak = shared_from_this();
    using Answer = std::function<void(std::optional<UrlRequest>, OptionalError)>;
    decorators[size_t(index)]->fetcherWillStart(*this, deliveredOn(m_sessionDelegateQueue, Answer([weak, index](std::optional<UrlRequest> request, OptionalError error) {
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
    invokeFetchCallbacksOnCallbackQueue(std::nullopt, Error(kKVSSessionFetcherErrorDomain, KVSSessionFetcherErrorUserCancelled),
                                        false, true);
    return true;
}

void KVSSessionFetcher::failToBeginFetchWithError(OptionalError error)
{
    const auto self = shared_from_this();
    m_hasStoppedFetching = true;
    invokeFetchCallbacksOnCallbackQueue(std::nullopt,
                                        error ? error : beginFailureError(KVSSessionFetcherErrorDownloadFailed, m_request),
                                        true, true);
    if (m_service) {
        m_service->fetcherDidStop(self, false);
    }
    m_authorizer.reset();
}

// ---- Session delegate ----

void KVSSessionFetcher::setSessionTask(UrlSessionTask &task)
{
    if (m_sessionTask.get() != &task) {
        m_sessionTask = task.shared_from_this();
        if (!m_request) {
            m_request = task.originalRequest();
            if (m_callerOrigin.isEmpty()) {
                m_callerOrigin = m_request->url;
            }
        }
    }
}

QUrl KVSSessionFetcher::redirectURLWithOriginalRequestURL(const QUrl &original, const QUrl &redirect)
{
    if (redirect.isEmpty()) {
        return original;
    }
    if (original.isEmpty()) {
        return redirect;
    }
    const QString o = original.scheme();
    const QString r = redirect.scheme();
    if (!o.isEmpty() && !r.isEmpty() && o.compare(r, Qt::CaseInsensitive) == 0) {
        return redirect;
    }
    if (o.compare(u"http", Qt::CaseInsensitive) == 0 && r.compare(u"https", Qt::CaseInsensitive) == 0) {
        return redirect;
    }
    const QString kept = o.isEmpty() ? QStringLiteral("https") : o;
    if (r.size() == kept.size() && r.compare(kept, Qt::CaseInsensitive) == 0) {
        return redirect;
    }
    QUrl replaced = redirect;
    replaced.setScheme(kept);
    return replaced;
}

void KVSSessionFetcher::willPerformHTTPRedirection(UrlSession &, UrlSessionTask &task, const UrlResponse &redirectResponse,
                                                   const UrlRequest &newRequest, RedirectAnswer answer)
{
    setSessionTask(task);
    if (m_userStoppedFetching) {
        answer(std::nullopt);
        return;
    }
    UrlRequest redirect = m_request.value_or(newRequest);
    const QUrl from = redirect.url;
    redirect.url = redirectURLWithOriginalRequestURL(from, newRequest.url);
    // The session already made a 303, or a 301/302 after a POST, into a body-less
    // GET; rebuilding from our own request must not bring the body back.
    if (newRequest.httpMethod != redirect.httpMethod) {
        redirect.httpMethod = newRequest.httpMethod;
        redirect.httpBody = newRequest.httpBody;
        redirect.setValue(std::nullopt, "Content-Type");
        redirect.setValue(std::nullopt, "Content-Length");
    }
    for (const auto &[name, value] : newRequest.headers) {
        redirect.setValue(value, name);
    }
    if (!isSameOrigin(from, redirect.url)) {
        // Credentials stay with the origin they were made for; the cookie jar
        // adds the new origin's own cookies.
        removeCredentialHeaders(redirect);
    }
    m_response = redirectResponse;
    if (m_willRedirectBlock) {
        const auto self = shared_from_this();
        const auto block = m_willRedirectBlock;
        const auto chosen = deliveredOn(m_sessionDelegateQueue, RedirectAnswer([self, answer](std::optional<UrlRequest> request) {
            if (request) {
                self->m_request = request;
            }
            answer(request);
        }));
        invokeOnCallbackQueueAfterUserStopped(true, [block, redirectResponse, redirect, chosen] {
            block(redirectResponse, redirect, chosen);
        });
        return;
    }
    m_request = redirect;
    answer(redirect);
}

void KVSSessionFetcher::didReceiveResponse(UrlSession &, UrlSessionTask &task, const UrlResponse &response,
                                           ResponseAnswer answer)
{
    setSessionTask(task);
    const auto self = shared_from_this();
    auto finisher = [self, answer](ResponseDisposition disposition) {
        const bool hadData = self->m_downloadedLength > 0;
        if (self->m_downloadedData) {
            self->m_downloadedData = QByteArray();
        }
        self->m_downloadedLength = 0;
        if (hadData && disposition != ResponseDisposition::Cancel && self->m_accumulateDataBlock) {
            const auto block = self->m_accumulateDataBlock;
            self->invokeOnCallbackQueueUnlessStopped([block] { block(std::nullopt); });
        }
        answer(disposition);
    };
    if (m_didReceiveResponseBlock) {
        const auto block = m_didReceiveResponseBlock;
        const auto answered = deliveredOn(m_sessionDelegateQueue, ResponseAnswer(finisher));
        invokeOnCallbackQueueAfterUserStopped(true, [block, response, answered] { block(response, answered); });
        return;
    }
    finisher(ResponseDisposition::Allow);
}

void KVSSessionFetcher::didReceiveChallenge(UrlSession &, UrlSessionTask &task, const AuthenticationChallenge &challenge,
                                            ChallengeAnswer answer)
{
    setSessionTask(task);
    if (m_challengeBlock) {
        const auto self = shared_from_this();
        const auto block = m_challengeBlock;
        const auto answered = deliveredOn(m_sessionDelegateQueue, answer);
        invokeOnCallbackQueueAfterUserStopped(true, [self, block, challenge, answered] { block(*self, challenge, answered); });
        return;
    }
    respondToChallenge(challenge, std::move(answer));
}

void KVSSessionFetcher::respondToChallenge(const AuthenticationChallenge &challenge, ChallengeAnswer answer)
{
    if (challenge.previousFailureCount > 2) {
        answer(ChallengeDisposition::CancelAuthenticationChallenge, std::nullopt);
        return;
    }
    if (challenge.protectionSpace.authenticationMethod == kAuthenticationMethodServerTrust) {
        if (!challenge.serverTrust) {
            answer(ChallengeDisposition::PerformDefaultHandling, std::nullopt);
            return;
        }
        bool allow = m_allowInvalidServerCertificates;
        if (!allow) {
            static std::mutex trustLock;
            std::lock_guard lock(trustLock);
            allow = challenge.serverTrust->evaluate();
        }
        if (allow) {
            answer(ChallengeDisposition::UseCredential, UrlCredential::forTrust());
        } else {
            answer(ChallengeDisposition::CancelAuthenticationChallenge, std::nullopt);
        }
        return;
    }
    std::optional<UrlCredential> credential;
    if (challenge.protectionSpace.isProxy) {
        credential = m_proxyCredential ? m_proxyCredential : m_credential;
    } else if (m_credential) {
        // A password is for the server the caller named, and for the realm that
        // server first asked for: a redirect target or another realm gets nothing.
        const ProtectionSpace &space = challenge.protectionSpace;
        QUrl asking;
        asking.setScheme(space.protocol);
        asking.setHost(space.host);
        asking.setPort(space.port);
        if (isCallerOrigin(asking) && (!m_credentialRealm || *m_credentialRealm == space.realm)) {
            m_credentialRealm = space.realm;
            credential = m_credential;
        }
    }
    if (credential) {
        answer(ChallengeDisposition::UseCredential, credential);
    } else {
        answer(ChallengeDisposition::PerformDefaultHandling, std::nullopt);
    }
}

void KVSSessionFetcher::didSendBodyData(UrlSession &, UrlSessionTask &task, qint64 sent, qint64 total, qint64 expected)
{
    setSessionTask(task);
    if (const auto block = m_sendProgressBlock) {
        invokeOnCallbackQueueUnlessStopped([block, sent, total, expected] { block(sent, total, expected); });
    }
}

void KVSSessionFetcher::didReceiveData(UrlSession &, UrlSessionTask &task, const QByteArray &data)
{
    setSessionTask(task);
    if (data.isEmpty()) {
        return;
    }
    if (m_accumulateDataBlock) {
        m_downloadedLength += data.size();
        const auto block = m_accumulateDataBlock;
        invokeOnCallbackQueueUnlessStopped([block, data] { block(data); });
        return;
    }
    if (m_userStoppedFetching) {
        return;
    }
    if (!m_downloadedData) {
        m_downloadedData = QByteArray();
    }
    m_downloadedData->append(data);
    m_downloadedLength = m_downloadedData->size();
    if (m_receivedProgressBlock) {
        const auto self = shared_from_this();
        const auto block = m_receivedProgressBlock;
        const qint64 length = data.size();
        invokeOnCallbackQueueUnlessStopped([self, block, length] { block(length, self->m_downloadedLength); });
    }
}

void KVSSessionFetcher::didWriteData(UrlSession &, UrlSessionTask &task, qint64 written, qint64 totalWritten,
                                     qint64 expected)
{
    setSessionTask(task);
    if (m_downloadProgressBlock) {
        const qint64 total = expected < totalWritten ? kTransferSizeUnknown : expected;
        const auto block = m_downloadProgressBlock;
        invokeOnCallbackQueueUnlessStopped([block, written, totalWritten, total] { block(written, totalWritten, total); });
    }
}

void KVSSessionFetcher::didFinishDownloadingToURL(UrlSession &, UrlSessionTask &task, const QString &location)
{
    setSessionTask(task);
    QFile downloaded(location);
    const qint64 size = downloaded.size();
    m_downloadedLength = size;
    const int status = statusCode();
    if (status >= 200 && status <= 399) {
        if (m_destinationFileURL.isEmpty()) {
            return; // a data task turned download without a place for the file
        }
        // Replaces an earlier file in one step; a failed answer never touches it.
        const QFileInfo destination(m_destinationFileURL);
        QSaveFile out(m_destinationFileURL);
        if (!QDir().mkpath(destination.absolutePath()) || !downloaded.open(QIODevice::ReadOnly)
            || !out.open(QIODevice::WriteOnly)) {
            m_downloadFinishedError = Error(kNSCocoaErrorDomain, 4, {{Error::localizedDescriptionKey, out.errorString()}});
            return;
        }
        while (!downloaded.atEnd()) {
            out.write(downloaded.read(1 << 16));
        }
        if (!out.commit()) {
            m_downloadFinishedError = Error(kNSCocoaErrorDomain, 4, {{Error::localizedDescriptionKey, out.errorString()}});
        }
        return;
    }
    if (size >= 1 && size <= kMaxDownloadErrorBodyBytes && downloaded.open(QIODevice::ReadOnly)) {
        m_downloadTaskErrorData = downloaded.readAll();
    }
}

void KVSSessionFetcher::needNewBodyStream(UrlSession &, UrlSessionTask &task, BodyStreamAnswer answer)
{
    setSessionTask(task);
    if (const auto provider = m_bodyStreamProvider) {
        const auto given = deliveredOn(m_sessionDelegateQueue, std::move(answer));
        invokeOnCallbackQueueUnlessStopped([provider, given] { provider(given); });
        return;
    }
    answer(nullptr);
}

void KVSSessionFetcher::didBecomeDownloadTask(UrlSession &, UrlSessionTask &, UrlSessionTask &downloadTask)
{
    setSessionTask(downloadTask);
    m_downloadedData.reset(); // the body goes to the file from here on
}

void KVSSessionFetcher::willCacheResponse(UrlSession &, UrlSessionTask &, const CachedUrlResponse &proposed,
                                          CacheAnswer answer)
{
    if (const auto block = m_willCacheURLResponseBlock) {
        const auto chosen = deliveredOn(m_sessionDelegateQueue, std::move(answer));
        invokeOnCallbackQueueAfterUserStopped(true, [block, proposed, chosen] { block(proposed, chosen); });
        return;
    }
    answer(proposed);
}

void KVSSessionFetcher::didResumeAtOffset(UrlSession &, UrlSessionTask &task, qint64, qint64)
{
    setSessionTask(task);
}

void KVSSessionFetcher::didFinishCollectingMetrics(UrlSession &, UrlSessionTask &, const UrlSessionTaskMetrics &metrics)
{
    if (const auto block = m_metricsCollectionBlock) {
        invokeOnCallbackQueueUnlessStopped([block, metrics] { block(metrics); });
    }
}

void KVSSessionFetcher::didBecomeInvalidWithError(UrlSession &session, const OptionalError &)
{
    if (m_session.get() == &session) {
        m_session.reset();
    }
}

// ---- Completion ----

Error KVSSessionFetcher::statusError(int status, const Data &body, const std::optional<QByteArray> &contentType)
{
    QVariantMap info;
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
    const auto self = shared_from_this();
    if (task.property(kSimulatedTaskProperty).toBool()
        && !(m_userStoppedFetching && m_stopFetchingTriggersCompletionHandler)) {
        if (m_sessionNeedingInvalidation) {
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
    const OptionalError error = givenError ? givenError : m_downloadFinishedError;
    const bool failed = error.has_value() || unsigned(status) >= 300;
    if (!failed && !stoppedWithCompletion) {
        m_bodyLength = task.countOfBytesSent();
    }
    if (stoppedWithCompletion) {
        if (m_sessionNeedingInvalidation) {
            std::exchange(m_sessionNeedingInvalidation, nullptr)->finishTasksAndInvalidate();
        }
        QVariantMap info{{Error::localizedDescriptionKey, QStringLiteral("Operation cancelled")}};
        if (error) {
            info.insert(Error::underlyingErrorKey, QVariant::fromValue(*error));
        }
        finishWithError(Error(kKVSSessionFetcherErrorDomain, KVSSessionFetcherErrorUserCancelled, info), false);
        return;
    }
    if (failed) {
        if (m_sessionNeedingInvalidation) {
            std::exchange(m_sessionNeedingInvalidation, nullptr)->finishTasksAndInvalidate();
        }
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
    if (status >= 300 || error) {
        if (shouldRetry) {
            beginRetryTimer();
            sendStopNotificationIfNeeded();
            return;
        }
        if (!error) {
            const Data body = m_downloadedData && !m_downloadedData->isEmpty() ? m_downloadedData : m_downloadTaskErrorData;
            const auto r = response();
            error = statusError(status, body, r ? r->value("Content-Type") : std::nullopt);
        }
        if (m_downloadedData && !m_downloadedData->isEmpty()) {
            data = m_downloadedData;
        }
        if (m_retryCount > 0 && m_initialRequestTime) {
            const double elapsed =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - *m_initialRequestTime).count();
            error->userInfo.insert(kKVSSessionFetcherElapsedIntervalWithRetriesKey, elapsed);
            error->userInfo.insert(kKVSSessionFetcherNumberOfRetriesDoneKey, m_retryCount);
        }
    } else {
        if (!m_destinationFileURL.isEmpty() && m_downloadedData && !m_downloadedData->isEmpty()) {
            QSaveFile out(m_destinationFileURL);
            const bool written = QDir().mkpath(QFileInfo(m_destinationFileURL).absolutePath())
                                 && out.open(QIODevice::WriteOnly) && out.write(*m_downloadedData) == m_downloadedData->size()
                                 && out.commit();
            if (written) {
                m_downloadedData.reset();
            } else {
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
    if (mayDecorate && m_service && !m_service->decorators().empty()) {
        applyDecoratorsAtRequestDidFinish(0, std::move(data), std::move(error), shouldReleaseCallbacks);
        return;
    }
    const CompletionHandler handler = m_completionHandler;
    QObject *queue = m_callbackQueue;
    if (shouldReleaseCallbacks) {
        releaseCallbacks();
    }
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
            self->postNotification(kKVSSessionFetcherCompletionInvokedNotification, info);
        });
    }
}

void KVSSessionFetcher::applyDecoratorsAtRequestDidFinish(qsizetype index, Data data, OptionalError error,
                                                          bool shouldReleaseCallbacks)
{
    const auto decorators = m_service ? m_service->decorators() : std::vector<std::shared_ptr<KVSFetcherDecoratorProtocol>>{};
    if (index >= qsizetype(decorators.size())) {
        invokeFetchCallbacksOnCallbackQueue(data, error, false, shouldReleaseCallbacks);
        return;
    }
    std::weak_ptr<KVSSessionFetcher> weak = shared_from_this();
    decorators[size_t(index)]->fetcherDidFinish(*this, data, error, deliveredOn(m_sessionDelegateQueue, std::function<void()>([weak, index, data, error, shouldReleaseCallbacks] {
        if (const auto fetcher = weak.lock()) {
            fetcher->applyDecoratorsAtRequestDidFinish(index + 1, data, error, shouldReleaseCallbacks);
        }
    })));
}

void KVSSessionFetcher::invokeOnCallbackQueue(QObject *queue, bool afterUserStopped, std::function<void()> block)
{
    if (!queue) {
        return;
    }
    ++m_callbackGroup;
    const auto self = shared_from_this();
    // Taken now: the block may run on another thread while this one goes on
    // changing the fetcher. The stop flags are atomic and read when it runs.
    const auto service = m_service;
    const auto beganAt = m_initialBeginFetchDate;
    dispatchAsync(queue, [self, service, beganAt, afterUserStopped, block = std::move(block)] {
        bool run = afterUserStopped || self->m_stopFetchingTriggersCompletionHandler;
        if (!run) {
            run = !self->m_userStoppedFetching;
            if (run && service) {
                const auto stoppedAll = service->stoppedAllFetchersDate();
                run = !(stoppedAll && beganAt && *beganAt <= *stoppedAll);
            }
        }
        if (run) {
            try {
                block();
            } catch (const std::exception &e) {
                qCWarning(lcFetcher, "a fetch callback threw: %s", e.what());
            } catch (...) {
                qCWarning(lcFetcher, "a fetch callback threw");
            }
        }
        --self->m_callbackGroup;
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
    if (std::exchange(m_isStopNotificationNeeded, false)) {
        postNotification(kKVSSessionFetcherStoppedNotification);
    }
}

// ---- Stop ----

void KVSSessionFetcher::stopFetching()
{
    m_userStoppedFetching = true;
    stopFetchReleasingCallbacks(!m_stopFetchingTriggersCompletionHandler);
}

void KVSSessionFetcher::stopFetchReleasingCallbacks(bool shouldReleaseCallbacks)
{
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
        const auto task = std::exchange(m_sessionTask, nullptr);
        if (task->state() != UrlSessionTask::State::Completed) {
            task->cancel();
            cancelled = true;
        }
    }
    bool deferred = false;
    if (m_shouldInvalidateSession && m_session) {
        auto session = std::exchange(m_session, nullptr);
        if (cancelled) {
            m_sessionNeedingInvalidation = session;
            deferred = true;
        } else {
            session->finishTasksAndInvalidate();
        }
    }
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
        return (m_sessionTask && m_sessionTask->state() != UrlSessionTask::State::Completed) || m_completionHandler
               || m_callbackGroup > 0;
    });
}

bool KVSSessionFetcher::waitWhile(double seconds, const std::function<bool()> &busy)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    const bool onMain = QThread::currentThread() == QCoreApplication::instance()->thread();
    while (busy()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        if (onMain) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        } else {
            QThread::msleep(1);
        }
    }
    return true;
}

// ---- Retry ----

void KVSSessionFetcher::setRetryEnabled(bool enabled)
{
    if (enabled && !m_isRetryEnabled) {
        m_minRetryInterval = randomMinRetryInterval();
        m_maxRetryInterval = -1;
        m_retryFactor = 2;
        m_lastRetryInterval = 0;
    }
    m_isRetryEnabled = enabled;
}

void KVSSessionFetcher::setMaxRetryInterval(double seconds)
{
    m_maxRetryInterval = seconds > 0 ? seconds : -1;
}

void KVSSessionFetcher::setMinRetryInterval(double seconds)
{
    m_minRetryInterval = seconds > 0 ? seconds : randomMinRetryInterval();
}

bool KVSSessionFetcher::isRetryError(const Error &error)
{
    if (error.domain == kKVSSessionFetcherStatusDomain) {
        return error.code == 408 || error.code == 502 || error.code == 503 || error.code == 504;
    }
    if (error.domain == kNSURLErrorDomain) {
        return error.code == kUrlErrorTimedOut || error.code == kUrlErrorNetworkConnectionLost;
    }
    return false;
}

bool KVSSessionFetcher::hasRetryAfterInterval() const
{
    const auto r = response();
    return r && r->value("Retry-After").has_value();
}

double KVSSessionFetcher::retryAfterInterval() const
{
    const auto r = response();
    const auto value = r ? r->value("Retry-After") : std::nullopt;
    return value ? retryAfterIntervalForValue(*value, QDateTime::currentDateTimeUtc()) : 0;
}

double KVSSessionFetcher::retryAfterIntervalForValue(const QByteArray &value, const QDateTime &now)
{
    const QString text = QString::fromLatin1(value).trimmed();
    QDateTime date = QLocale::c().toDateTime(text, QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"));
    if (date.isValid()) {
        date.setTimeZone(QTimeZone::utc());
        return std::max(0.0, now.msecsTo(date) / 1000.0);
    }
    // Whole seconds, read as far as digits go: "120abc" is 120, "abc" is 0.
    qsizetype i = 0;
    while (i < text.size() && text[i].isSpace()) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) {
        negative = text[i] == u'-';
        ++i;
    }
    double seconds = 0;
    for (; i < text.size() && text[i].isDigit() && seconds < 1e12; ++i) {
        seconds = seconds * 10 + text[i].digitValue();
    }
    return negative ? 0 : seconds;
}

double KVSSessionFetcher::nextRetryInterval() const
{
    if (statusCode() == 503 && hasRetryAfterInterval()) {
        return retryAfterInterval();
    }
    double wait = m_lastRetryInterval * m_retryFactor;
    if (m_maxRetryInterval > 0) {
        wait = std::min(wait, m_maxRetryInterval);
    }
    return std::max(m_minRetryInterval, wait);
}

void KVSSessionFetcher::shouldRetryNowForStatus(int status, const OptionalError &error, bool forceAssumeRetry,
                                                RetryResponse response)
{
    if (m_userStoppedFetching) {
        response(false);
        return;
    }
    bool authorizationRetry = false;
    // A 401 from a server a redirect led to is that server's business: refreshing
    // our token for it would only hand it a fresh one.
    if (m_authorizer && status == 401 && !m_hasAttemptedAuthRefresh && m_request && isCallerOrigin(m_request->url)) {
        const auto primed = m_authorizer->primeForRefresh();
        if (primed && *primed) {
            m_hasAttemptedAuthRefresh = true;
            if (m_request) {
                m_request->setValue(std::nullopt, "Authorization");
            }
            authorizationRetry = true;
        }
    }
    // A Retry-After answer sets the wait, never the budget: a server that always
    // says "later" still ends within three times the longest wait.
    const double elapsed =
        m_initialRequestTime ? std::chrono::duration<double>(std::chrono::steady_clock::now() - *m_initialRequestTime).count()
                             : 0;
    const bool withinBudget = m_maxRetryInterval <= 0 || elapsed <= 3 * m_maxRetryInterval;
    const bool canRetry =
        m_isRetryEnabled && (hasRetryAfterInterval() || nextRetryInterval() < m_maxRetryInterval) && withinBudget;
    if (!canRetry && !authorizationRetry && !forceAssumeRetry) {
        response(false);
        return;
    }
    const Error statusErr = statusError(status, m_downloadedData, std::nullopt);
    const Error examined = error ? *error : statusErr;
    const bool willRetry = authorizationRetry || forceAssumeRetry || isRetryError(examined)
                           || (!(examined == statusErr) && isRetryError(statusErr));
    if (m_retryBlock) {
        const auto block = m_retryBlock;
        // Always later, also when the block answers at once on this thread: the
        // decision is taken after the dispatch has run its course.
        const QPointer<QObject> queue = m_sessionDelegateQueue;
        invokeOnCallbackQueueUnlessStopped([block, willRetry, examined, response, queue] {
            block(willRetry, examined, [response, queue](bool shouldRetry) {
                QMetaObject::invokeMethod(queue ? queue.data() : mainQueue(), [response, shouldRetry] { response(shouldRetry); },
                                          Qt::QueuedConnection);
            });
        });
        return;
    }
    response(willRetry);
}

void KVSSessionFetcher::beginRetryTimer()
{
    destroyRetryTimer();
    if (m_userStoppedFetching) {
        return;
    }
    const double cap = m_maxRetryInterval > 0 ? m_maxRetryInterval : std::numeric_limits<double>::max();
    const double interval = std::min(nextRetryInterval(), cap);
    m_lastRetryInterval = interval;
    m_retryTimer = std::make_unique<QTimer>();
    m_retryTimer->setSingleShot(true);
    m_retryTimer->setTimerType(interval >= 2 ? Qt::CoarseTimer : Qt::PreciseTimer);
    std::weak_ptr<KVSSessionFetcher> weak = shared_from_this();
    // The pending retry keeps its fetcher alive, as the platform's timer would.
    const auto self = shared_from_this();
    QObject::connect(m_retryTimer.get(), &QTimer::timeout, mainQueue(), [self] { self->retryTimerFired(); });
    m_retryTimer->start(std::chrono::milliseconds(static_cast<qint64>(std::llround(std::min(interval, 1e9) * 1000))));
    postNotification(kKVSSessionFetcherRetryDelayStartedNotification);
}

void KVSSessionFetcher::retryTimerFired()
{
    destroyRetryTimer();
    ++m_retryCount;
    const auto self = shared_from_this();
    QMetaObject::invokeMethod(delegateQueue(), [self] { self->retryFetch(); }, Qt::QueuedConnection);
}

void KVSSessionFetcher::destroyRetryTimer()
{
    if (m_retryTimer) {
        // Deleted later: this may run inside the timer's own signal.
        m_retryTimer->stop();
        m_retryTimer->disconnect();
        m_retryTimer.release()->deleteLater();
        postNotification(kKVSSessionFetcherRetryDelayStoppedNotification);
    }
}

void KVSSessionFetcher::retryFetch()
{
    if (m_userStoppedFetching) {
        return;
    }
    stopFetchReleasingCallbacks(false);
    if (m_didCreateSessionIdentifier) {
        forgetSessionIdentifierForFetcher();
    }
    dropSharedSession();
    beginFetchForRetry();
}

// ---- Test blocks ----

void KVSSessionFetcher::setGlobalTestBlock(TestBlock block)
{
    std::lock_guard lock(globalTestBlockLock());
    globalTestBlockStorage() = std::move(block);
}

KVSSessionFetcher::TestBlock KVSSessionFetcher::globalTestBlock()
{
    std::lock_guard lock(globalTestBlockLock());
    return globalTestBlockStorage();
}

void KVSSessionFetcher::simulateFetchForTestBlock()
{
    const TestBlock block = m_testBlock;
    std::weak_ptr<KVSSessionFetcher> weak = shared_from_this();
    block(*this, deliveredOn(m_sessionDelegateQueue, TestResponse([weak](std::optional<UrlResponse> response, Data responseData, OptionalError error) {
        if (const auto fetcher = weak.lock()) {
            fetcher->testBlockAnswered(std::move(response), std::move(responseData), std::move(error));
        }
    })));
}

void KVSSessionFetcher::testBlockAnswered(std::optional<UrlResponse> response, Data responseData, OptionalError error)
{
    if (!response && !responseData && !error) {
        m_testBlock = nullptr;
        m_isUsingTestBlock = false;
        if (m_sessionTask) {
            m_sessionTask->setProperty(kSimulatedTaskProperty, false);
            m_sessionTask->resume();
        }
        return;
    }
    std::weak_ptr<KVSSessionFetcher> weak = shared_from_this();
    std::weak_ptr<UrlSessionTask> simulated = m_sessionTask;
    if (const auto provider = m_bodyStreamProvider) {
        // The simulated body is what the stream gives, read to its end.
        const auto read = deliveredOn(m_sessionDelegateQueue, BodyStreamAnswer([weak, simulated, response, responseData, error](
                                                                                    std::shared_ptr<QIODevice> device) {
            const auto fetcher = weak.lock();
            if (!fetcher || !fetcher->m_sessionTask || fetcher->m_sessionTask != simulated.lock()) {
                return;
            }
            OptionalError outcome = error;
            Data streamed;
            if (device && (device->isOpen() || device->open(QIODevice::ReadOnly)) && device->isReadable()) {
                streamed = device->readAll();
                device->close();
            } else {
                outcome = urlError(kUrlErrorRequestBodyStreamExhausted, fetcher->m_request ? fetcher->m_request->url : QUrl(),
                                   QStringLiteral("No body stream was given for the upload."));
            }
            fetcher->simulateDataCallbacksForTestBlockWithBodyData(streamed, response, responseData, outcome);
        }));
        invokeOnCallbackQueueUnlessStopped([provider, read] { provider(read); });
        return;
    }
    Data body = m_bodyData;
    if (!m_bodyFileURL.isEmpty()) {
        QFile file(m_bodyFileURL);
        const bool opened = QFileInfo(m_bodyFileURL).isFile() && file.open(QIODevice::ReadOnly);
        const QByteArray contents = opened ? file.readAll() : QByteArray();
        if (opened && file.error() == QFileDevice::NoError) {
            body = contents;
        } else {
            error = Error(kNSCocoaErrorDomain, file.exists() ? 257 : kFileReadNoSuchFileError,
                          {{Error::localizedDescriptionKey, file.errorString()}});
        }
    }
    QMetaObject::invokeMethod(delegateQueue(), [weak, simulated, body, response, responseData, error] {
        const auto fetcher = weak.lock();
        // A stop or a retry in between ends this simulated attempt.
        if (fetcher && fetcher->m_sessionTask && fetcher->m_sessionTask == simulated.lock()) {
            fetcher->simulateDataCallbacksForTestBlockWithBodyData(body, response, responseData, error);
        }
    }, Qt::QueuedConnection);
}

void KVSSessionFetcher::simulateDataCallbacksForTestBlockWithBodyData(Data bodyData, std::optional<UrlResponse> response,
                                                                      Data responseData, OptionalError error)
{
    const auto self = shared_from_this();
    const UrlRequest request = m_request.value_or(UrlRequest());
    const auto noAnswer = [](auto &&...) {};
    if (const auto block = m_willRedirectBlock) {
        const UrlResponse shown = response.value_or(UrlResponse());
        invokeOnCallbackQueueAfterUserStopped(true, [block, shown, request, noAnswer] { block(shown, request, noAnswer); });
    }
    if (const auto block = m_challengeBlock) {
        AuthenticationChallenge challenge;
        challenge.protectionSpace.host = request.url.host();
        challenge.protectionSpace.port = request.url.port();
        challenge.protectionSpace.protocol = request.url.scheme();
        challenge.protectionSpace.authenticationMethod = kAuthenticationMethodHTTPBasic;
        invokeOnCallbackQueueAfterUserStopped(true, [self, block, challenge, noAnswer] { block(*self, challenge, noAnswer); });
    }
    if (response && m_didReceiveResponseBlock) {
        const auto block = m_didReceiveResponseBlock;
        const UrlResponse given = *response;
        invokeOnCallbackQueueAfterUserStopped(true, [block, given, noAnswer] { block(given, noAnswer); });
    }
    if (const auto block = m_sendProgressBlock) {
        simulateByteTransferReportWithDataLength(bodyData ? bodyData->size() : 0, block);
    }
    const QByteArray received = responseData.value_or(QByteArray());
    if (!m_destinationFileURL.isEmpty()) {
        if (const auto block = m_downloadProgressBlock) {
            simulateByteTransferReportWithDataLength(received.size(), block);
        }
        QSaveFile out(m_destinationFileURL);
        const bool written = QDir().mkpath(QFileInfo(m_destinationFileURL).absolutePath())
                             && out.open(QIODevice::WriteOnly) && out.write(received) == received.size() && out.commit();
        if (!written) {
            error = Error(kNSCocoaErrorDomain, 4, {{Error::localizedDescriptionKey, out.errorString()}});
        }
    } else {
        if (!received.isEmpty() && (m_receivedProgressBlock || m_accumulateDataBlock)) {
            const auto accumulate = m_accumulateDataBlock;
            const auto progress = m_receivedProgressBlock;
            simulateByteTransferWithData(received, [accumulate, progress](const QByteArray &piece, qint64 length,
                                                                          qint64 soFar, qint64) {
                if (accumulate) {
                    accumulate(piece);
                }
                if (progress) {
                    progress(length, soFar);
                }
            });
        }
        if (!m_accumulateDataBlock) {
            m_downloadedData = responseData;
        }
        if (const auto block = m_willCacheURLResponseBlock) {
            const CachedUrlResponse offered{response.value_or(UrlResponse()), received};
            invokeOnCallbackQueueAfterUserStopped(true, [block, offered] { block(offered, [](auto) {}); });
        }
    }
    m_response = response;
    std::weak_ptr<UrlSessionTask> simulated = m_sessionTask;
    QMetaObject::invokeMethod(mainQueue(), [self, simulated, error] {
        if (!self->m_sessionTask || self->m_sessionTask != simulated.lock()) {
            return;
        }
        // Only an HTTP status between 200 and 399 is no failure; a file error of
        // code 257 or 260 still is one.
        const bool failed = error
                            && (error->domain != kKVSSessionFetcherStatusDomain || error->code < 200 || error->code > 399);
        if (failed) {
            std::weak_ptr<KVSSessionFetcher> weak = self;
            self->shouldRetryNowForStatus(int(error->code), error, false, [weak, error](bool shouldRetry) {
                if (const auto fetcher = weak.lock()) {
                    fetcher->finishWithError(error, shouldRetry);
                }
            });
            return;
        }
        self->finishWithError(std::nullopt, false);
    }, Qt::QueuedConnection);
}

void KVSSessionFetcher::simulateByteTransferReportWithDataLength(qint64 length, ByteTransferReport block)
{
    if (!block) {
        return;
    }
    qint64 piece = length / 3 + 1;
    for (qint64 offset = 0; offset < length;) {
        piece = std::min(piece, length - offset);
        offset += piece;
        invokeOnCallbackQueueUnlessStopped([block, piece, offset, length] { block(piece, offset, length); });
    }
}

void KVSSessionFetcher::simulateByteTransferWithData(const QByteArray &data, ByteTransferPieces block)
{
    if (!block) {
        return;
    }
    const qint64 length = data.size();
    const qint64 count = std::max(1U, m_testBlockAccumulateDataChunkCount);
    const qint64 pieceSize = length / count + 1;
    for (qint64 offset = 0; offset < length;) {
        const qint64 size = std::min(pieceSize, length - offset);
        const QByteArray piece = data.mid(offset, size);
        offset += size;
        invokeOnCallbackQueueUnlessStopped([block, piece, size, offset, length] { block(piece, size, offset, length); });
    }
}

// ---- Background sessions ----

void KVSSessionFetcher::setDestinationFileURL(const QString &path)
{
    if (path != m_destinationFileURL && !m_sessionIdentifier.isEmpty()) {
        tavi::log::event(lcFetcher(), u"fetcher.destinationChangedAfterSessionIdentifier",
                         {{QStringLiteral("message"),
                           QStringLiteral("%1: Destination File URL changed from (%2) to (%3) after session identifier has "
                                          "been created.")
                               .arg(QStringLiteral("KVSSessionFetcher"), m_destinationFileURL, path)}});
    }
    m_destinationFileURL = path;
}

void KVSSessionFetcher::setSessionIdentifier(const QString &identifier)
{
    m_sessionIdentifier = identifier;
    m_usingBackgroundSession = true;
    m_canShareSession = false;
    const auto metadata = sessionIdentifierMetadata();
    if (!metadata) {
        return;
    }
    if (const auto destination = metadata->value(kKVSSessionFetcherSessionDestinationURLKey); destination.isValid()) {
        m_destinationFileURL = QUrl(destination.toString()).toLocalFile();
    }
    if (const auto body = metadata->value(kKVSSessionFetcherSessionBodyURLKey); body.isValid()) {
        m_bodyFileURL = QUrl(body.toString()).toLocalFile();
    }
    if (const auto reconnect = metadata->value(kKVSSessionFetcherSessionClientWillReconnectKey); reconnect.isValid()) {
        const QString text = reconnect.toString();
        m_clientWillReconnectBackgroundSession =
            reconnect.typeId() == QMetaType::Bool ? reconnect.toBool()
                                                  : (text.compare(u"YES", Qt::CaseInsensitive) == 0 || text == u"1"
                                                     || text.compare(u"true", Qt::CaseInsensitive) == 0);
    }
}

std::optional<QVariantMap> KVSSessionFetcher::sessionIdentifierDefaultMetadata() const
{
    QVariantMap metadata;
    if (!m_destinationFileURL.isEmpty()) {
        metadata.insert(kKVSSessionFetcherSessionDestinationURLKey, QUrl::fromLocalFile(m_destinationFileURL).toString());
    }
    if (!m_bodyFileURL.isEmpty()) {
        metadata.insert(kKVSSessionFetcherSessionBodyURLKey, QUrl::fromLocalFile(m_bodyFileURL).toString());
    }
    if (m_clientWillReconnectBackgroundSession) {
        metadata.insert(kKVSSessionFetcherSessionClientWillReconnectKey, QStringLiteral("YES"));
    }
    return metadata.isEmpty() ? std::nullopt : std::optional(metadata);
}

QString KVSSessionFetcher::createSessionIdentifierWithMetadata(const std::optional<QVariantMap> &metadata)
{
    m_sessionIdentifierUUID = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    QString identifier = QStringLiteral("%1_%2").arg(kKVSSessionFetcherSessionIdentifierPrefix, m_sessionIdentifierUUID);
    QVariantMap all = m_sessionUserInfo.value_or(QVariantMap());
    if (metadata) {
        all.insert(*metadata);
    }
    if (const auto defaults = sessionIdentifierDefaultMetadata()) {
        all.insert(*defaults);
    }
    if (!all.isEmpty()) {
        const QByteArray json = QJsonDocument::fromVariant(all).toJson(QJsonDocument::Compact);
        if (!json.isEmpty()) {
            identifier += u'_' + QString::fromUtf8(json);
        }
    }
    m_sessionIdentifier = identifier;
    m_didCreateSessionIdentifier = true;
    return identifier;
}

std::optional<QVariantMap> KVSSessionFetcher::sessionIdentifierMetadata() const
{
    const qsizetype prefixEnd = m_sessionIdentifier.indexOf(u'_');
    if (prefixEnd < 0) {
        return std::nullopt;
    }
    const qsizetype uuidEnd = m_sessionIdentifier.indexOf(u'_', prefixEnd + 1);
    if (uuidEnd < 0) {
        return std::nullopt;
    }
    QString rest = m_sessionIdentifier.mid(uuidEnd + 1);
    if (const qsizetype newline = rest.indexOf(u'\n'); newline >= 0) {
        rest.truncate(newline);
    }
    if (rest.isEmpty()) {
        return std::nullopt;
    }
    const QJsonDocument document = QJsonDocument::fromJson(rest.toUtf8());
    if (!document.isObject()) {
        return std::nullopt;
    }
    return document.object().toVariantMap();
}

QVariantMap KVSSessionFetcher::sessionUserInfo()
{
    if (m_sessionUserInfo) {
        return *m_sessionUserInfo;
    }
    QVariantMap userInfo = sessionIdentifierMetadata().value_or(QVariantMap());
    for (auto it = userInfo.begin(); it != userInfo.end();) {
        it = it.key().startsWith(u'_') ? userInfo.erase(it) : std::next(it);
    }
    if (!userInfo.isEmpty()) {
        m_sessionUserInfo = userInfo;
    }
    return userInfo;
}

std::shared_ptr<KVSSessionFetcher> KVSSessionFetcher::fetcherWithSessionIdentifier(const QString &identifier)
{
    auto &sessions = backgroundSessions();
    {
        std::lock_guard lock(sessions.lock);
        if (const auto live = sessions.fetchers.value(identifier).lock()) {
            return live;
        }
    }
    if (!identifier.startsWith(kKVSSessionFetcherSessionIdentifierPrefix)) {
        return nullptr;
    }
    auto fetcher = create(std::nullopt);
    fetcher->setSessionIdentifier(identifier);
    {
        std::lock_guard lock(sessions.lock);
        sessions.fetchers.insert(identifier, fetcher);
    }
    fetcher->m_wasCreatedFromBackgroundSession = true;
    const QStringList parts = identifier.split(u'_');
    fetcher->m_sessionIdentifierUUID = parts.size() > 1 ? parts.at(1) : QString();
    fetcher->setComment(QStringLiteral("Resuming %1").arg(parts.size() > 1 ? parts.at(1) : QStringLiteral("?")));
    return fetcher;
}

void KVSSessionFetcher::setFetcherUserDefaults(std::shared_ptr<tavi::SettingsStore> defaults)
{
    auto &sessions = backgroundSessions();
    std::lock_guard lock(sessions.lock);
    sessions.defaults = std::move(defaults);
}

std::shared_ptr<tavi::SettingsStore> KVSSessionFetcher::fetcherUserDefaults()
{
    auto &sessions = backgroundSessions();
    std::lock_guard lock(sessions.lock);
    if (!sessions.defaults) {
        sessions.defaults = std::make_shared<tavi::SettingsStore>();
    }
    return sessions.defaults;
}

void KVSSessionFetcher::setBackgroundSessionTaskWait(std::chrono::milliseconds wait)
{
    auto &sessions = backgroundSessions();
    std::lock_guard lock(sessions.lock);
    sessions.taskWait = wait;
}

std::optional<QStringList> KVSSessionFetcher::activePersistedBackgroundSessions()
{
    const QStringList persisted =
        fetcherUserDefaults()->stringListValue(kKVSSessionFetcherPersistedDestinationKey).value_or(QStringList());
    QStringList active;
    for (const QString &identifier : persisted) {
        if (isLiveIdentifier(identifier)) {
            active.append(identifier);
        }
    }
    return active.isEmpty() ? std::nullopt : std::optional(active);
}

void KVSSessionFetcher::addPersistedBackgroundSessionToDefaults()
{
    if (m_sessionIdentifier.isEmpty()) {
        return;
    }
    QStringList active = activePersistedBackgroundSessions().value_or(QStringList());
    if (active.contains(m_sessionIdentifier)) {
        return;
    }
    active.append(m_sessionIdentifier);
    const auto defaults = fetcherUserDefaults();
    defaults->setStringList(kKVSSessionFetcherPersistedDestinationKey, active);
    defaults->sync();
}

void KVSSessionFetcher::removePersistedBackgroundSessionFromDefaults()
{
    if (m_sessionIdentifier.isEmpty()) {
        return;
    }
    QStringList active = activePersistedBackgroundSessions().value_or(QStringList());
    if (!active.removeOne(m_sessionIdentifier)) {
        return;
    }
    const auto defaults = fetcherUserDefaults();
    if (active.isEmpty()) {
        defaults->remove(kKVSSessionFetcherPersistedDestinationKey);
    } else {
        defaults->setStringList(kKVSSessionFetcherPersistedDestinationKey, active);
    }
    defaults->sync();
}

void KVSSessionFetcher::forgetSessionIdentifierForFetcher()
{
    if (m_sessionIdentifier.isEmpty()) {
        return;
    }
    {
        auto &sessions = backgroundSessions();
        std::lock_guard lock(sessions.lock);
        sessions.fetchers.remove(m_sessionIdentifier);
    }
    m_sessionIdentifier.clear();
    m_didCreateSessionIdentifier = false;
}

QList<std::shared_ptr<KVSSessionFetcher>> KVSSessionFetcher::fetchersForBackgroundSessions()
{
    // Every persisted identifier: at launch none has a live fetcher yet.
    const QStringList persisted =
        fetcherUserDefaults()->stringListValue(kKVSSessionFetcherPersistedDestinationKey).value_or(QStringList());
    QList<std::shared_ptr<KVSSessionFetcher>> fetchers;
    for (const QString &identifier : persisted) {
        const bool wasLive = isLiveIdentifier(identifier);
        const auto fetcher = fetcherWithSessionIdentifier(identifier);
        if (!fetcher) {
            continue;
        }
        if (!wasLive && !fetcher->clientWillReconnectBackgroundSession()) {
            fetcher->beginFetchWithCompletionHandler(nullptr);
        }
        fetchers.append(fetcher);
    }
    return fetchers;
}

void KVSSessionFetcher::reconnectFetchersForBackgroundSessionsOnAppLaunch(bool)
{
    QMetaObject::invokeMethod(mainQueue(), [] { fetchersForBackgroundSessions(); }, Qt::QueuedConnection);
}

void KVSSessionFetcher::beginReconnectedFetch()
{
    if (!m_session) {
        m_usingBackgroundSession = true;
        m_canShareSession = false;
        m_session = createSessionWithDelegate(nullptr);
    }
    std::weak_ptr<KVSSessionFetcher> weak = shared_from_this();
    std::chrono::milliseconds wait;
    {
        auto &sessions = backgroundSessions();
        std::lock_guard lock(sessions.lock);
        wait = sessions.taskWait;
    }
    m_session->getTasks([weak, wait](UrlSession::Tasks tasks) {
        if (!tasks.dataTasks.isEmpty() || !tasks.uploadTasks.isEmpty() || !tasks.downloadTasks.isEmpty()) {
            return; // the first callback of the session brings the task
        }
        QTimer::singleShot(wait, mainQueue(), [weak] {
            const auto fetcher = weak.lock();
            if (!fetcher || fetcher->m_sessionTask || fetcher->m_hasStoppedFetching) {
                return;
            }
            fetcher->removePersistedBackgroundSessionFromDefaults();
            if (const auto session = std::exchange(fetcher->m_session, nullptr)) {
                session->finishTasksAndInvalidate();
            }
            fetcher->failToBeginFetchWithError(Error(kKVSSessionFetcherErrorDomain, KVSSessionFetcherErrorBackgroundExpiration));
        });
    });
}
