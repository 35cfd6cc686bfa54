#pragma once

#include "KVSSessionFetcher/KVSFetcherAuthorizationProtocol.h"
#include "KVSSessionFetcher/KVSFetcherDecoratorProtocol.h"
#include "KVSSessionFetcher/KVSSessionCookieStorage.h"
#include "KVSSessionFetcher/KVSSessionFetcherServiceProtocol.h"
#include "KVSSessionFetcher/KVSUserAgentProvider.h"
#include "KVSSessionFetcher/UrlSession.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class KVSSessionFetcher;
class KVSSessionFetcherSessionDelegateDispatcher;

// Makes fetchers with common defaults, limits how many run against one host,
// lets them share one session and can stop them all at once.
class KVSSessionFetcherService : public KVSSessionFetcherServiceProtocol,
                                 public std::enable_shared_from_this<KVSSessionFetcherService> {
public:
    using SessionCreationBlock =
        std::function<std::shared_ptr<tavi::net::UrlSession>(std::shared_ptr<tavi::net::UrlSessionDelegate>)>;
    using FetcherList = QList<std::shared_ptr<KVSSessionFetcher>>;

    static constexpr unsigned kDefaultMaxRunningFetchersPerHost = 10;
    static constexpr double kDefaultUnusedSessionTimeout = 60.0;

    static std::shared_ptr<KVSSessionFetcherService> create();
    ~KVSSessionFetcherService() override;

    using FetcherFactory = std::function<std::shared_ptr<KVSSessionFetcher>(
        const tavi::net::UrlRequest &, const std::optional<tavi::net::UrlSessionConfiguration> &)>;

    std::shared_ptr<KVSSessionFetcher> fetcherWithRequest(const tavi::net::UrlRequest &request) override;
    // The same for a fetcher of another class, made by `fetcherClass`.
    std::shared_ptr<KVSSessionFetcher> fetcherWithRequest(const tavi::net::UrlRequest &request,
                                                          const FetcherFactory &fetcherClass);
    std::shared_ptr<KVSSessionFetcher> fetcherWithURL(const QUrl &url);
    std::shared_ptr<KVSSessionFetcher> fetcherWithURLString(const QString &string);
    QObject *callbackQueue() const override;
    // A concurrent queue is a QThreadPool (or any queue the caller treats as
    // one): each fetcher then gets a serial queue of its own on top of it.
    void setCallbackQueue(QObject *queue) { setCallbackQueue(queue, false); }
    void setConcurrentCallbackQueue(QObject *queue) { setCallbackQueue(queue, true); }
    void setCallbackQueue(QObject *queue, bool isConcurrent);
    bool callbackQueueIsConcurrent() const;
    // The callback queue itself, or for a concurrent one a new serial queue on it.
    std::shared_ptr<QObject> serialQueueForNewFetcher(const KVSSessionFetcher &fetcher) const;
    // Where the shared session's calls to the fetchers, and their answers, are
    // carried out: the service's own queue unless set (nil: the main queue).
    // Here that queue is the main thread, where Qt's network objects and so the
    // sessions live; its event loop hands the fetchers the sessions' calls in
    // the order the sessions made them, and answers back in order. The
    // service's own queue is an object on that thread, so another queue must
    // live there too.
    void setSessionDelegateQueue(QObject *queue);
    QObject *sessionDelegateQueue() const;
    // The dispatcher of the fetcher's session, or null when the fetcher is its own delegate.
    static std::shared_ptr<KVSSessionFetcherSessionDelegateDispatcher>
    delegateDispatcherForFetcher(const KVSSessionFetcher &fetcher);
    // A service whose every fetch is answered with this response, data and error
    // and never reaches the network (a 500 response when there is an error, else 200).
    static std::shared_ptr<KVSSessionFetcherService>
    mockFetcherServiceWithFakedData(const std::optional<QByteArray> &data, const std::optional<tavi::Error> &error);
    static std::shared_ptr<KVSSessionFetcherService>
    mockFetcherServiceWithFakedData(const std::optional<QByteArray> &data,
                                    const std::optional<tavi::net::UrlResponse> &response,
                                    const std::optional<tavi::Error> &error);
    static const QUrl &mockResponseURL();
    bool reuseSession() const override;
    void setReuseSession(bool reuse) override;

    // Calls the fetcher makes.
    bool fetcherShouldBeginFetching(const std::shared_ptr<KVSSessionFetcher> &fetcher);
    void fetcherDidBeginFetching(const std::shared_ptr<KVSSessionFetcher> &fetcher);
    void fetcherDidStop(const std::shared_ptr<KVSSessionFetcher> &fetcher, bool callbacksPending);
    std::shared_ptr<tavi::net::UrlSession> sessionWithCreationBlock(const SessionCreationBlock &creationBlock);
    std::vector<std::shared_ptr<KVSFetcherDecoratorProtocol>> decorators() const;
    std::optional<QDateTime> stoppedAllFetchersDate() const;
    std::shared_ptr<tavi::net::UrlSession> session() const;
    std::shared_ptr<KVSSessionFetcherSessionDelegateDispatcher> sessionDelegate() const;
    bool isDelayingFetcher(const std::shared_ptr<KVSSessionFetcher> &fetcher) const;
    void startFetcher(const std::shared_ptr<KVSSessionFetcher> &fetcher);
    void stopFetcher(const std::shared_ptr<KVSSessionFetcher> &fetcher);

    // Management.
    int numberOfFetchers() const;
    int numberOfRunningFetchers() const;
    int numberOfDelayedFetchers() const;
    FetcherList issuedFetchers() const;
    // Those whose request is for exactly this URL; empty for a URL without a host.
    FetcherList issuedFetchersWithRequestURL(const QUrl &url) const;
    QHash<QString, FetcherList> runningFetchersByHost() const;
    QHash<QString, FetcherList> delayedFetchersByHost() const;
    void setRunningFetchersByHost(const QHash<QString, FetcherList> &fetchers);
    void setDelayedFetchersByHost(const QHash<QString, FetcherList> &fetchers);
    void stopAllFetchers();
    void resetSession();
    void resetSessionForDispatcherDiscardTimer(const QTimer *timer);
    double unusedSessionTimeout() const;
    void setUnusedSessionTimeout(double seconds);
    void addDecorator(const std::shared_ptr<KVSFetcherDecoratorProtocol> &decorator);
    void removeDecorator(const std::shared_ptr<KVSFetcherDecoratorProtocol> &decorator);
    void setAuthorizer(const std::shared_ptr<KVSFetcherAuthorizationProtocol> &authorizer);
    std::shared_ptr<KVSFetcherAuthorizationProtocol> authorizer() const;
    void setUserAgent(const std::optional<QString> &userAgent);
    QString userAgent() const;
    void setUserAgentProvider(std::shared_ptr<KVSUserAgentProvider> provider);
    std::shared_ptr<KVSUserAgentProvider> userAgentProvider() const;
    bool waitForCompletionOfAllFetchersWithTimeout(double seconds);
    static int numberOfNonBackgroundSessionFetchers(const FetcherList &fetchers);

    // Defaults handed to each new fetcher, written and read under the service's lock.
    using ConfigurationBlock = std::function<void(KVSSessionFetcher &, tavi::net::UrlSessionConfiguration &)>;
    using ChallengeBlock = std::function<void(KVSSessionFetcher &, const tavi::net::AuthenticationChallenge &,
                                              tavi::net::ChallengeAnswer)>;
    using RetryBlock = std::function<void(bool, std::optional<tavi::Error>, std::function<void(bool)>)>;
    using TestBlock = std::function<void(KVSSessionFetcher &,
                                         std::function<void(std::optional<tavi::net::UrlResponse>,
                                                            std::optional<QByteArray>, std::optional<tavi::Error>)>)>;
    using MetricsCollectionBlock = std::function<void(const tavi::net::UrlSessionTaskMetrics &)>;
    unsigned maxRunningFetchersPerHost() const { return locked(m_maxRunningFetchersPerHost); }
    void setMaxRunningFetchersPerHost(unsigned value) { setLocked(m_maxRunningFetchersPerHost, std::move(value)); }
    std::shared_ptr<KVSSessionCookieStorage> cookieStorage() const { return locked(m_cookieStorage); }
    void setCookieStorage(std::shared_ptr<KVSSessionCookieStorage> value)
    {
        setLocked(m_cookieStorage, std::move(value));
    }
    std::optional<tavi::net::UrlCredential> credential() const { return locked(m_credential); }
    void setCredential(std::optional<tavi::net::UrlCredential> value) { setLocked(m_credential, std::move(value)); }
    std::optional<tavi::net::UrlCredential> proxyCredential() const { return locked(m_proxyCredential); }
    void setProxyCredential(std::optional<tavi::net::UrlCredential> value)
    {
        setLocked(m_proxyCredential, std::move(value));
    }
    bool allowLocalhostRequest() const { return locked(m_allowLocalhostRequest); }
    void setAllowLocalhostRequest(bool value) { setLocked(m_allowLocalhostRequest, std::move(value)); }
    bool allowInvalidServerCertificates() const { return locked(m_allowInvalidServerCertificates); }
    void setAllowInvalidServerCertificates(bool value)
    {
        setLocked(m_allowInvalidServerCertificates, std::move(value));
    }
    bool isRetryEnabled() const { return locked(m_retryEnabled); }
    void setRetryEnabled(bool value) { setLocked(m_retryEnabled, std::move(value)); }
    bool stopFetchingTriggersCompletionHandler() const { return locked(m_stopFetchingTriggersCompletionHandler); }
    void setStopFetchingTriggersCompletionHandler(bool value)
    {
        setLocked(m_stopFetchingTriggersCompletionHandler, std::move(value));
    }
    std::optional<tavi::net::UrlSessionConfiguration> configuration() const { return locked(m_configuration); }
    void setConfiguration(std::optional<tavi::net::UrlSessionConfiguration> value)
    {
        setLocked(m_configuration, std::move(value));
    }
    ConfigurationBlock configurationBlock() const { return locked(m_configurationBlock); }
    void setConfigurationBlock(ConfigurationBlock value) { setLocked(m_configurationBlock, std::move(value)); }
    ChallengeBlock challengeBlock() const { return locked(m_challengeBlock); }
    void setChallengeBlock(ChallengeBlock value) { setLocked(m_challengeBlock, std::move(value)); }
    RetryBlock retryBlock() const { return locked(m_retryBlock); }
    void setRetryBlock(RetryBlock value) { setLocked(m_retryBlock, std::move(value)); }
    QStringList allowedInsecureSchemes() const { return locked(m_allowedInsecureSchemes); }
    void setAllowedInsecureSchemes(QStringList value) { setLocked(m_allowedInsecureSchemes, std::move(value)); }
    TestBlock testBlock() const { return locked(m_testBlock); }
    void setTestBlock(TestBlock value) { setLocked(m_testBlock, std::move(value)); }
    MetricsCollectionBlock metricsCollectionBlock() const { return locked(m_metricsCollectionBlock); }
    void setMetricsCollectionBlock(MetricsCollectionBlock value)
    {
        setLocked(m_metricsCollectionBlock, std::move(value));
    }
    double maxRetryInterval() const { return locked(m_maxRetryInterval); }
    void setMaxRetryInterval(double value) { setLocked(m_maxRetryInterval, std::move(value)); }
    double minRetryInterval() const { return locked(m_minRetryInterval); }
    void setMinRetryInterval(double value) { setLocked(m_minRetryInterval, std::move(value)); }
    QVariantMap properties() const { return locked(m_properties); }
    void setProperties(QVariantMap value) { setLocked(m_properties, std::move(value)); }

private:
    KVSSessionFetcherService();
    template<class T>
    T locked(const T &field) const
    {
        std::lock_guard lock(m_mutex);
        return field;
    }
    template<class T>
    void setLocked(T &field, T value)
    {
        std::lock_guard lock(m_mutex);
        field = std::move(value);
    }
    static QObject *mainQueue();
    void abandonDispatcher();                                           // both locks held
    void installDispatcher();                                           // both locks held
    void noteServiceHosts(const QHash<QString, FetcherList> &fetchers); // lock held

    mutable std::recursive_mutex m_mutex;
    std::mutex m_sessionCreationLock;
    QHash<QString, FetcherList> m_delayedFetchersByHost;
    QHash<QString, FetcherList> m_runningFetchersByHost;
    // Kept by this bookkeeping, under its own lock, so a fetcher promoted and
    // stopped at once can never be missed.
    QHash<const KVSSessionFetcher *, QString> m_serviceHosts;
    std::shared_ptr<KVSSessionFetcherSessionDelegateDispatcher> m_delegateDispatcher;
    QPointer<QObject> m_callbackQueue;
    bool m_callbackQueueIsConcurrent = false;
    std::unique_ptr<QObject> m_ownSessionDelegateQueue;
    QPointer<QObject> m_sessionDelegateQueue;
    std::shared_ptr<KVSUserAgentProvider> m_userAgentProvider;
    std::shared_ptr<KVSFetcherAuthorizationProtocol> m_authorizer;
    std::optional<FetcherList> m_stoppedFetchersToWaitFor;
    std::optional<QDateTime> m_stoppedAllFetchersDate;
    double m_unusedSessionTimeout = kDefaultUnusedSessionTimeout;
    std::vector<std::weak_ptr<KVSFetcherDecoratorProtocol>> m_decorators;
    unsigned m_maxRunningFetchersPerHost = kDefaultMaxRunningFetchersPerHost;
    std::shared_ptr<KVSSessionCookieStorage> m_cookieStorage;
    std::optional<tavi::net::UrlCredential> m_credential;
    std::optional<tavi::net::UrlCredential> m_proxyCredential;
    bool m_allowLocalhostRequest = false;
    bool m_allowInvalidServerCertificates = false;
    bool m_retryEnabled = false;
    bool m_stopFetchingTriggersCompletionHandler = false;
    std::optional<tavi::net::UrlSessionConfiguration> m_configuration;
    ConfigurationBlock m_configurationBlock;
    ChallengeBlock m_challengeBlock;
    RetryBlock m_retryBlock;
    QStringList m_allowedInsecureSchemes;
    TestBlock m_testBlock;
    MetricsCollectionBlock m_metricsCollectionBlock;
    double m_maxRetryInterval = 0;
    double m_minRetryInterval = 0;
    QVariantMap m_properties;
};
