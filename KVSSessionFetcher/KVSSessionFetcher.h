#pragma once

#include "KVSSessionFetcher/BackoffTimer.h"
#include "KVSSessionFetcher/KVSFetcherAuthorizationProtocol.h"
#include "KVSSessionFetcher/KVSSessionCookieStorage.h"
#include "KVSSessionFetcher/KVSSessionFetcherConstants.h"
#include "KVSSessionFetcher/KVSUserAgentProvider.h"
#include "KVSSessionFetcher/UrlSession.h"
#include "KVSSessionFetcher/UrlSessionDelegate.h"

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

class KVSSessionFetcherService;

namespace tavi {
class SettingsStore;
}

// One HTTP(S) fetch as a session task: prepares the request, authorizes it, runs
// it, retries it when asked, and ends with exactly one completion call.
// Lives on the main thread; its own session's callbacks arrive there too.
class KVSSessionFetcher : public tavi::net::UrlSessionDelegate, public std::enable_shared_from_this<KVSSessionFetcher> {
public:
    using Data = std::optional<QByteArray>;
    using OptionalError = std::optional<tavi::Error>;
    using CompletionHandler = std::function<void(Data, OptionalError)>;
    using RetryResponse = std::function<void(bool)>;
    using RetryBlock = std::function<void(bool suggestedWillRetry, OptionalError, RetryResponse)>;
    using WillRedirectBlock =
        std::function<void(const tavi::net::UrlResponse &, const tavi::net::UrlRequest &, tavi::net::RedirectAnswer)>;
    using DidReceiveResponseBlock = std::function<void(const tavi::net::UrlResponse &, tavi::net::ResponseAnswer)>;
    using ChallengeBlock = std::function<void(KVSSessionFetcher &, const tavi::net::AuthenticationChallenge &,
                                              tavi::net::ChallengeAnswer)>;
    using SendProgressBlock = std::function<void(qint64, qint64, qint64)>;
    using AccumulateDataBlock = std::function<void(Data)>;
    using ReceivedProgressBlock = std::function<void(qint64 bytesWritten, qint64 totalBytesWritten)>;
    using DownloadProgressBlock = std::function<void(qint64, qint64, qint64)>;
    using ConfigurationBlock = std::function<void(KVSSessionFetcher &, tavi::net::UrlSessionConfiguration &)>;
    // Hands over the upload body as an open device read from its start; asked
    // again for every attempt (a retry, a followed redirect, an answered challenge).
    using BodyStreamProvider = std::function<void(tavi::net::BodyStreamAnswer)>;
    using WillCacheURLResponseBlock = std::function<void(const tavi::net::CachedUrlResponse &, tavi::net::CacheAnswer)>;
    using MetricsCollectionBlock = std::function<void(const tavi::net::UrlSessionTaskMetrics &)>;
    // A test answer: all three empty lets the real request go out.
    using TestResponse =
        std::function<void(std::optional<tavi::net::UrlResponse>, Data responseData, OptionalError error)>;
    using TestBlock = std::function<void(KVSSessionFetcher &, TestResponse)>;
    using ByteTransferReport = std::function<void(qint64 bytes, qint64 totalSoFar, qint64 total)>;
    using ByteTransferPieces =
        std::function<void(const QByteArray &piece, qint64 pieceLength, qint64 totalSoFar, qint64 total)>;

    static constexpr qint64 kTransferSizeUnknown = -1;
    static constexpr double kDefaultGetRetryInterval = 60.0;
    static constexpr double kDefaultOtherRetryInterval = 600.0;
    static constexpr qsizetype kMaxDownloadErrorBodyBytes = 20000;

    static std::shared_ptr<KVSSessionFetcher>
    create(std::optional<tavi::net::UrlRequest> request = std::nullopt,
           std::optional<tavi::net::UrlSessionConfiguration> configuration = std::nullopt);
    static std::shared_ptr<KVSSessionFetcher> fetcherWithRequest(const std::optional<tavi::net::UrlRequest> &request);
    static std::shared_ptr<KVSSessionFetcher> fetcherWithURL(const QUrl &url);
    static std::shared_ptr<KVSSessionFetcher> fetcherWithURLString(const QString &string);
    static std::shared_ptr<KVSSessionCookieStorage> staticCookieStorage();
    // Linux has no transport policy, so this is false and the scheme check always runs.
    static bool appAllowsInsecureRequests() { return false; }
    static double randomMinRetryInterval();

    KVSSessionFetcher(const KVSSessionFetcher &) = delete;
    KVSSessionFetcher &operator=(const KVSSessionFetcher &) = delete;
    ~KVSSessionFetcher() override;

    QString description() const;

    // Starting and stopping.
    virtual void beginFetchWithCompletionHandler(CompletionHandler handler);
    // The delegate form: the call gets the fetcher as well; an empty one is never called.
    using DidFinishSelector = std::function<void(KVSSessionFetcher &, Data, OptionalError)>;
    void beginFetchWithDelegate(DidFinishSelector didFinish);
    virtual void beginFetchForRetry();
    void beginFetchMayDelay(bool mayDelay, bool mayAuthorize, bool mayDecorate);
    virtual void stopFetching();
    virtual void stopFetchReleasingCallbacks(bool shouldReleaseCallbacks);
    virtual bool isFetching() const;
    virtual bool waitForCompletionWithTimeout(double seconds);
    virtual bool shouldReleaseCallbacksUponCompletion() const { return true; }

    // Request and results.
    std::optional<tavi::net::UrlRequest> request() const { return m_request; }
    void setRequest(const std::optional<tavi::net::UrlRequest> &request);
    void setRequestValue(const std::optional<QByteArray> &value, const QByteArray &field);
    void updateRequestValue(const std::optional<QByteArray> &value, const QByteArray &field);
    // Replaces the request at any time, also while fetching.
    void updateMutableRequest(const std::optional<tavi::net::UrlRequest> &request) { m_request = request; }
    // The live request, for tests that change it behind the fetcher's back.
    std::optional<tavi::net::UrlRequest> &mutableRequestForTesting() { return m_request; }
    std::optional<tavi::net::UrlResponse> response() const;
    virtual int statusCode() const;
    virtual std::optional<QList<std::pair<QByteArray, QByteArray>>> responseHeaders() const;
    Data downloadedData() const { return m_downloadedData; }
    qint64 downloadedLength() const { return m_downloadedLength.load(); }
    // The body data's length, else the body file's size; unknown until one exists.
    qint64 bodyLength() const;
    std::optional<QDateTime> initialBeginFetchDate() const { return m_initialBeginFetchDate; }
    std::shared_ptr<tavi::net::UrlSession> session() const { return m_session; }
    std::shared_ptr<tavi::net::UrlSessionTask> sessionTask() const { return m_sessionTask; }

    void setBodyData(const Data &data);
    Data bodyData() const { return m_bodyData; }
    void setBodyFileURL(const QString &path) { m_bodyFileURL = path; }
    QString bodyFileURL() const { return m_bodyFileURL; }
    void setUseUploadTask(bool use) { m_useUploadTask = use; }
    void setBodyStreamProvider(BodyStreamProvider provider) { m_bodyStreamProvider = std::move(provider); }
    BodyStreamProvider bodyStreamProvider() const { return m_bodyStreamProvider; }
    void setDestinationFileURL(const QString &path);
    QString destinationFileURL() const { return m_destinationFileURL; }
    void setCallbackQueue(QObject *queue);
    QObject *callbackQueue() const { return m_callbackQueue; }
    // The same for a queue made for this fetcher alone, which it then keeps alive.
    void adoptCallbackQueue(std::shared_ptr<QObject> queue);
    // Where the session's calls to the fetcher, and every answer to them, are
    // carried out: the main thread (a service gives its own ordered queue there).
    void setSessionDelegateQueue(QObject *queue);
    QObject *sessionDelegateQueue() const { return delegateQueue(); }
    void setAuthorizer(std::shared_ptr<KVSFetcherAuthorizationProtocol> authorizer);
    std::shared_ptr<KVSFetcherAuthorizationProtocol> authorizer() const { return m_authorizer; }
    void setStopFetchingTriggersCompletionHandler(bool value);
    bool stopFetchingTriggersCompletionHandler() const { return m_stopFetchingTriggersCompletionHandler.load(); }
    void setService(std::shared_ptr<KVSSessionFetcherService> service) { m_service = std::move(service); }
    std::shared_ptr<KVSSessionFetcherService> service() const { return m_service; }
    void setUserAgentProvider(std::shared_ptr<KVSUserAgentProvider> provider)
    {
        m_userAgentProvider = std::move(provider);
    }
    std::shared_ptr<KVSUserAgentProvider> userAgentProvider() const { return m_userAgentProvider; }
    void setCookieStorage(std::shared_ptr<KVSSessionCookieStorage> storage) { m_cookieStorage = std::move(storage); }
    std::shared_ptr<KVSSessionCookieStorage> cookieStorage() const { return m_cookieStorage; }
    void setAllowedInsecureSchemes(const QStringList &schemes) { m_allowedInsecureSchemes = schemes; }
    QStringList allowedInsecureSchemes() const { return m_allowedInsecureSchemes; }
    void setAllowLocalhostRequest(bool allow) { m_allowLocalhostRequest = allow; }
    bool allowLocalhostRequest() const { return m_allowLocalhostRequest; }
    void setAllowInvalidServerCertificates(bool allow) { m_allowInvalidServerCertificates = allow; }
    bool allowInvalidServerCertificates() const { return m_allowInvalidServerCertificates; }
    void setCredential(std::optional<tavi::net::UrlCredential> credential) { m_credential = std::move(credential); }
    void setProxyCredential(std::optional<tavi::net::UrlCredential> credential)
    {
        m_proxyCredential = std::move(credential);
    }
    void setConfigurationBlock(ConfigurationBlock block) { m_configurationBlock = std::move(block); }
    void setComment(const QString &comment) { m_comment = comment; }
    // Logging hooks that do nothing here: the fetcher logs its events through
    // the app's log alone, and nothing answers logFetchWithError.
    template<class... Args>
    void setCommentWithFormat(const QString &, Args &&...)
    {
    }
    static void setLoggingEnabled(bool) {}
    static bool isLoggingEnabled() { return false; }
    void logNowWithError(const OptionalError &) {}
    QString comment() const { return m_comment; }
    void setTaskDescription(const QString &description) { m_taskDescription = description; }
    void setTaskPriority(float priority) { m_taskPriority = priority; }
    void setServicePriority(qint64 priority) { m_servicePriority = priority; }
    qint64 servicePriority() const { return m_servicePriority; }
    QString serviceHost() const { return m_serviceHost; }
    void setServiceHost(const QString &host) { m_serviceHost = host; }
    bool usingBackgroundSession() const { return m_usingBackgroundSession; }

    // Background sessions. There is no system daemon to carry a transfer over
    // a restart: the session runs in this process, and one re-created at the
    // next launch finds no task, so the fetch ends with
    // KVSSessionFetcherErrorBackgroundExpiration and its owner recovers.
    static constexpr std::chrono::milliseconds kBackgroundSessionTaskWait{1000};
    virtual void setUseBackgroundSession(bool use) { m_userRequestedBackgroundSession = use; }
    virtual bool useBackgroundSession() const { return m_userRequestedBackgroundSession; }
    virtual bool canFetchWithBackgroundSession() const { return true; }
    QString sessionIdentifier() const { return m_sessionIdentifier; }
    QString sessionIdentifierUUID() const { return m_sessionIdentifierUUID; }
    // For a caller reconnecting to a session: also restores the destination,
    // body file and reconnect flag kept in the identifier.
    void setSessionIdentifier(const QString &identifier);
    void setSessionIdentifierInternal(const QString &identifier) { m_sessionIdentifier = identifier; }
    QString createSessionIdentifierWithMetadata(const std::optional<QVariantMap> &metadata);
    std::optional<QVariantMap> sessionIdentifierMetadata() const;
    std::optional<QVariantMap> sessionIdentifierDefaultMetadata() const;
    bool didCreateSessionIdentifier() const { return m_didCreateSessionIdentifier; }
    bool wasCreatedFromBackgroundSession() const { return m_wasCreatedFromBackgroundSession; }
    void setClientWillReconnectBackgroundSession(bool value) { m_clientWillReconnectBackgroundSession = value; }
    bool clientWillReconnectBackgroundSession() const { return m_clientWillReconnectBackgroundSession; }
    // The caller's part of the identifier's metadata: no key that begins with "_".
    QVariantMap sessionUserInfo();
    void setSessionUserInfo(const QVariantMap &userInfo) { m_sessionUserInfo = userInfo; }
    // The completion of a fetch that is already running (a reconnected one).
    virtual void setCompletionHandler(CompletionHandler handler) { m_completionHandler = std::move(handler); }

    static std::shared_ptr<KVSSessionFetcher> fetcherWithSessionIdentifier(const QString &identifier);
    // Where running background fetches are remembered; the app's settings unless set.
    static void setFetcherUserDefaults(std::shared_ptr<tavi::SettingsStore> defaults);
    static std::shared_ptr<tavi::SettingsStore> fetcherUserDefaults();
    static std::optional<QStringList> activePersistedBackgroundSessions();
    static QList<std::shared_ptr<KVSSessionFetcher>> fetchersForBackgroundSessions();
    // Called once the application object exists (there is no class load hook).
    static void reconnectFetchersForBackgroundSessionsOnAppLaunch(bool unused = true);
    // How long a re-created session may go without reporting a task.
    static void setBackgroundSessionTaskWait(std::chrono::milliseconds wait);
    void addPersistedBackgroundSessionToDefaults();
    void removePersistedBackgroundSessionFromDefaults();
    void forgetSessionIdentifierForFetcher();
    bool canShareSession() const { return m_canShareSession; }
    void setProperty(const QString &key, const QVariant &value);
    QVariant propertyForKey(const QString &key) const { return m_properties.value(key); }
    QVariantMap properties() const { return m_properties; }
    void setProperties(const QVariantMap &properties) { m_properties = properties; }
    void addPropertiesFromDictionary(const QVariantMap &properties) { m_properties.insert(properties); }
    // The caller's own value, carried and never looked at.
    void setUserData(const QVariant &data) { m_userData = data; }
    QVariant userData() const { return m_userData; }
    bool userStoppedFetching() const { return m_userStoppedFetching.load(); }
    // The upload a chunk fetcher works for; it never keeps that upload alive.
    void setUploadFetcherChunkParent(std::weak_ptr<KVSSessionFetcher> parent)
    {
        m_uploadFetcherChunkParent = std::move(parent);
    }
    std::shared_ptr<KVSSessionFetcher> uploadFetcherChunkParent() const { return m_uploadFetcherChunkParent.lock(); }

    void setWillRedirectBlock(WillRedirectBlock block) { m_willRedirectBlock = std::move(block); }
    void setDidReceiveResponseBlock(DidReceiveResponseBlock block) { m_didReceiveResponseBlock = std::move(block); }
    void setChallengeBlock(ChallengeBlock block) { m_challengeBlock = std::move(block); }
    void setSendProgressBlock(SendProgressBlock block) { m_sendProgressBlock = std::move(block); }
    void setAccumulateDataBlock(AccumulateDataBlock block) { m_accumulateDataBlock = std::move(block); }
    void setReceivedProgressBlock(ReceivedProgressBlock block) { m_receivedProgressBlock = std::move(block); }
    void setDownloadProgressBlock(DownloadProgressBlock block) { m_downloadProgressBlock = std::move(block); }
    void setRetryBlock(RetryBlock block) { m_retryBlock = std::move(block); }
    // Asked before a response goes into the disk cache of the session's
    // configuration; without it the response is kept as it came. An answer to
    // a request that said who it is for (a password, a token, cookies) or one
    // marked private is never kept, so it is never offered.
    void setWillCacheURLResponseBlock(WillCacheURLResponseBlock block)
    {
        m_willCacheURLResponseBlock = std::move(block);
    }
    void setMetricsCollectionBlock(MetricsCollectionBlock block) { m_metricsCollectionBlock = std::move(block); }
    MetricsCollectionBlock metricsCollectionBlock() const { return m_metricsCollectionBlock; }
    RetryBlock retryBlock() const { return m_retryBlock; }
    SendProgressBlock sendProgressBlock() const { return m_sendProgressBlock; }
    ConfigurationBlock configurationBlock() const { return m_configurationBlock; }

    // Answering fetches without the network. A fetcher without its own block takes
    // the process-wide one when its task is made; an empty block clears it.
    static void setGlobalTestBlock(TestBlock block);
    static TestBlock globalTestBlock();
    void setTestBlock(TestBlock block) { m_testBlock = std::move(block); }
    TestBlock testBlock() const { return m_testBlock; }
    bool isUsingTestBlock() const { return m_isUsingTestBlock; }
    // In how many pieces a simulated body arrives; 0 counts as 1.
    void setTestBlockAccumulateDataChunkCount(unsigned count) { m_testBlockAccumulateDataChunkCount = count; }
    unsigned testBlockAccumulateDataChunkCount() const { return m_testBlockAccumulateDataChunkCount; }
    // At most three calls, the last one reaching `length`.
    void simulateByteTransferReportWithDataLength(qint64 length, ByteTransferReport block);
    void simulateByteTransferWithData(const QByteArray &data, ByteTransferPieces block);

    // A fetch whose answer is held in memory (a data task, no accumulate block)
    // is given up this long after its request went out, however steadily the
    // answer trickles in, and ends with KVSSessionFetcherErrorResponseTooLarge
    // once the body outgrows the cap. Uploads and downloads to a file have
    // limits of their own. Zero or less: no limit.
    static constexpr std::chrono::milliseconds kResponseDeadline = std::chrono::seconds(180);
    static constexpr qint64 kMaximumResponseBodyBytes = 64 * 1024 * 1024;
    void setResponseDeadline(std::chrono::milliseconds deadline) { m_responseDeadline = deadline; }
    void setMaximumResponseBodyBytes(qint64 bytes) { m_maximumResponseBodyBytes = bytes; }

    // Retry and back-off.
    void setRetryEnabled(bool enabled);
    bool isRetryEnabled() const { return m_isRetryEnabled; }
    void setMaxRetryInterval(double seconds);
    double maxRetryInterval() const { return m_maxRetryInterval; }
    void setMinRetryInterval(double seconds);
    double minRetryInterval() const { return m_minRetryInterval; }
    void setRetryFactor(double factor) { m_retryFactor = factor; }
    double retryFactor() const { return m_retryFactor; }
    double lastRetryInterval() const { return m_lastRetryInterval; }
    unsigned retryCount() const { return m_retryCount; }
    double nextRetryInterval() const;
    bool hasRetryTimer() const { return m_retryTimer.isSet(); }
    static bool isRetryError(const tavi::Error &error);
    bool hasRetryAfterInterval() const;
    double retryAfterInterval() const;
    // Seconds from `now` that a Retry-After value asks for; never negative.
    static double retryAfterIntervalForValue(const QByteArray &value, const QDateTime &now);
    void shouldRetryNowForStatus(int status, const OptionalError &error, bool forceAssumeRetry, RetryResponse response);

    // The redirect URL rule: never from https down to http.
    static QUrl redirectURLWithOriginalRequestURL(const QUrl &original, const QUrl &redirect);
    static tavi::Error statusError(int status, const Data &body, const std::optional<QByteArray> &contentType);

    // Session delegate.
    void willPerformHTTPRedirection(tavi::net::UrlSession &, tavi::net::UrlSessionTask &,
                                    const tavi::net::UrlResponse &, const tavi::net::UrlRequest &,
                                    tavi::net::RedirectAnswer) override;
    void didReceiveResponse(tavi::net::UrlSession &, tavi::net::UrlSessionTask &, const tavi::net::UrlResponse &,
                            tavi::net::ResponseAnswer) override;
    void didReceiveChallenge(tavi::net::UrlSession &, tavi::net::UrlSessionTask &,
                             const tavi::net::AuthenticationChallenge &, tavi::net::ChallengeAnswer) override;
    void didSendBodyData(tavi::net::UrlSession &, tavi::net::UrlSessionTask &, qint64, qint64, qint64) override;
    void didReceiveData(tavi::net::UrlSession &, tavi::net::UrlSessionTask &, const QByteArray &) override;
    void didWriteData(tavi::net::UrlSession &, tavi::net::UrlSessionTask &, qint64, qint64, qint64) override;
    void didFinishDownloadingToURL(tavi::net::UrlSession &, tavi::net::UrlSessionTask &, const QString &) override;
    void didCompleteWithError(tavi::net::UrlSession &, tavi::net::UrlSessionTask &, const OptionalError &) override;
    void didBecomeInvalidWithError(tavi::net::UrlSession &, const OptionalError &) override;
    void needNewBodyStream(tavi::net::UrlSession &, tavi::net::UrlSessionTask &, tavi::net::BodyStreamAnswer) override;
    void didBecomeDownloadTask(tavi::net::UrlSession &, tavi::net::UrlSessionTask &,
                               tavi::net::UrlSessionTask &) override;
    void willCacheResponse(tavi::net::UrlSession &, tavi::net::UrlSessionTask &, const tavi::net::CachedUrlResponse &,
                           tavi::net::CacheAnswer) override;
    void didResumeAtOffset(tavi::net::UrlSession &, tavi::net::UrlSessionTask &, qint64, qint64) override;
    void didFinishCollectingMetrics(tavi::net::UrlSession &, tavi::net::UrlSessionTask &,
                                    const tavi::net::UrlSessionTaskMetrics &) override;
    void respondToChallenge(const tavi::net::AuthenticationChallenge &challenge, tavi::net::ChallengeAnswer answer);

    // A session for this fetcher, made with `delegate` (a service's dispatcher) or the fetcher itself.
    std::shared_ptr<tavi::net::UrlSession>
    createSessionWithDelegate(std::shared_ptr<tavi::net::UrlSessionDelegate> delegate);

protected:
    KVSSessionFetcher(std::optional<tavi::net::UrlRequest> request,
                      std::optional<tavi::net::UrlSessionConfiguration> configuration);

    // Runs `block` on `queue` inside the callback group, unless the user stopped
    // the fetch (or `afterUserStopped`).
    void invokeOnCallbackQueue(QObject *queue, bool afterUserStopped, std::function<void()> block);
    void postNotification(const QString &name, const QVariantMap &userInfo = {});
    void releaseCallbacks();
    int callbackGroupCount() const { return m_callbackGroup.load(); }
    // Runs events (on the main thread) or sleeps while `busy` holds; false at the deadline.
    static bool waitWhile(double seconds, const std::function<bool()> &busy);
    // The cancellation a stop owes when stopFetchingTriggersCompletionHandler is set.
    static tavi::Error cancelledError(const OptionalError &underlying = std::nullopt);
    // A stop asked for on another thread: callbacks end at once, and the stop
    // itself is carried out where the fetcher lives. True when it was handed on.
    bool handStopToHomeThread();
    // True once, for the first stop the caller asked for.
    bool takeFirstUserStop() { return !std::exchange(m_userStopTaken, true); }

private:
    struct BeginSteps; // one pass of beginFetchMayDelay
    void failToBeginFetchWithError(OptionalError error);
    // A stop is final: a begin step that resumes after it only hands the caller
    // the cancellation (when still owed) and starts nothing.
    bool endIfUserStopped();
    void authorizeRequest();
    void authorizerFinished(const tavi::net::UrlRequest &request, const OptionalError &error);
    void applyDecoratorsAtRequestWillStart(qsizetype index);
    void updateUserAgentAsynchronously(bool mayDelay, bool mayAuthorize, bool mayDecorate);
    void setSessionTask(tavi::net::UrlSessionTask &task);
    bool holdsAnswerInMemory(const tavi::net::UrlSessionTask &task) const;
    void armResponseDeadline(const std::shared_ptr<tavi::net::UrlSessionTask> &task);
    // Ends a task whose answer goes to memory before it is done: its end reports `error`.
    void endTaskEarly(tavi::net::UrlSessionTask &task, tavi::Error error);
    void finishWithError(OptionalError error, bool shouldRetry);
    void invokeFetchCallbacksOnCallbackQueue(Data data, OptionalError error, bool mayDecorate,
                                             bool shouldReleaseCallbacks);
    void applyDecoratorsAtRequestDidFinish(qsizetype index, Data data, OptionalError error,
                                           bool shouldReleaseCallbacks);
    void invokeOnCallbackQueueUnlessStopped(std::function<void()> block);
    void invokeOnCallbackQueueAfterUserStopped(bool afterUserStopped, std::function<void()> block);
    void sendStopNotificationIfNeeded();
    void beginRetryTimer();
    void retryTimerFired();
    void destroyRetryTimer();
    void retryFetch();
    void dropSharedSession();
    bool isLocalHostRequest(const QUrl &url) const;
    // The origin the caller gave at begin (before that, the request's own).
    bool isCallerOrigin(const QUrl &url) const;
    QObject *delegateQueue() const;
    void simulateFetchForTestBlock();
    void testBlockAnswered(std::optional<tavi::net::UrlResponse> response, Data responseData, OptionalError error);
    void simulateDataCallbacksForTestBlockWithBodyData(Data bodyData, std::optional<tavi::net::UrlResponse> response,
                                                       Data responseData, OptionalError error);

    std::optional<tavi::net::UrlRequest> m_request;
    bool m_useUploadTask = false;
    QString m_bodyFileURL;
    std::shared_ptr<tavi::net::UrlSession> m_session;
    bool m_shouldInvalidateSession = false;
    std::shared_ptr<tavi::net::UrlSession> m_sessionNeedingInvalidation;
    std::optional<tavi::net::UrlSessionConfiguration> m_configuration;
    std::shared_ptr<tavi::net::UrlSessionTask> m_sessionTask;
    QString m_taskDescription;
    float m_taskPriority = -1;
    std::optional<tavi::net::UrlResponse> m_response;
    Data m_downloadedData;
    OptionalError m_downloadFinishedError;
    Data m_downloadTaskErrorData;
    std::chrono::milliseconds m_responseDeadline = kResponseDeadline;
    qint64 m_maximumResponseBodyBytes = kMaximumResponseBodyBytes;
    OptionalError m_taskEndedEarlyError; // why the current task was ended before its answer was whole
    QString m_destinationFileURL;
    // Read by callbacks that run on the caller's queue, possibly another thread.
    std::atomic<qint64> m_downloadedLength = 0;
    std::optional<tavi::net::UrlCredential> m_credential;
    std::optional<tavi::net::UrlCredential> m_proxyCredential;
    QUrl m_callerOrigin;
    std::optional<QString> m_credentialRealm; // of the first challenge the credential answered
    bool m_isStopNotificationNeeded = false;
    QVariantMap m_properties;
    QPointer<QObject> m_callbackQueue;
    std::shared_ptr<QObject> m_ownedCallbackQueue;
    QPointer<QObject> m_sessionDelegateQueue;
    std::atomic<int> m_callbackGroup = 0; // callbacks dispatched and not yet run
    std::shared_ptr<KVSFetcherAuthorizationProtocol> m_authorizer;
    std::shared_ptr<KVSSessionFetcherService> m_service;
    QString m_serviceHost;
    qint64 m_servicePriority = 0;
    bool m_hasStoppedFetching = false;
    // From the caller's begin until the fetch has ended, across retries and waits.
    bool m_isFetchUnderway = false;
    bool m_userStopTaken = false;
    std::atomic<bool> m_userStoppedFetching = false;
    bool m_isRetryEnabled = false;
    tavi::net::BackoffTimer m_retryTimer;
    unsigned m_retryCount = 0;
    double m_maxRetryInterval = -1;
    double m_minRetryInterval;
    double m_retryFactor = 0;
    double m_lastRetryInterval = 0;
    bool m_hasAttemptedAuthRefresh = false;
    std::optional<QDateTime> m_initialBeginFetchDate;
    std::optional<std::chrono::steady_clock::time_point> m_initialRequestTime;
    QString m_comment;
    bool m_canShareSession = false;
    bool m_allowLocalhostRequest = false;
    bool m_allowInvalidServerCertificates = false;
    std::atomic<bool> m_stopFetchingTriggersCompletionHandler = false;
    ConfigurationBlock m_configurationBlock;
    CompletionHandler m_completionHandler;
    Data m_bodyData;
    mutable qint64 m_bodyLength = kTransferSizeUnknown; // cached once known
    QVariant m_userData;
    AccumulateDataBlock m_accumulateDataBlock;
    ReceivedProgressBlock m_receivedProgressBlock;
    DownloadProgressBlock m_downloadProgressBlock;
    DidReceiveResponseBlock m_didReceiveResponseBlock;
    ChallengeBlock m_challengeBlock;
    WillRedirectBlock m_willRedirectBlock;
    SendProgressBlock m_sendProgressBlock;
    RetryBlock m_retryBlock;
    BodyStreamProvider m_bodyStreamProvider;
    WillCacheURLResponseBlock m_willCacheURLResponseBlock;
    MetricsCollectionBlock m_metricsCollectionBlock;
    QStringList m_allowedInsecureSchemes;
    std::shared_ptr<KVSSessionCookieStorage> m_cookieStorage;
    std::shared_ptr<KVSUserAgentProvider> m_userAgentProvider;
    void beginReconnectedFetch();
    std::weak_ptr<KVSSessionFetcher> m_uploadFetcherChunkParent;
    QString m_sessionIdentifier;
    QString m_sessionIdentifierUUID;
    bool m_didCreateSessionIdentifier = false;
    bool m_wasCreatedFromBackgroundSession = false;
    bool m_clientWillReconnectBackgroundSession = false;
    bool m_userRequestedBackgroundSession = false;
    bool m_usingBackgroundSession = false;
    std::optional<QVariantMap> m_sessionUserInfo;
    TestBlock m_testBlock;
    bool m_isUsingTestBlock = false;
    unsigned m_testBlockAccumulateDataChunkCount = 1;
};
