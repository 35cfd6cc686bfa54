/*
 * Keeps the defaults handed to each new fetcher, and the per-host bookkeeping that limits how many
 * non-background fetchers run against one host at a time. Before a fetcher starts it asks
 * fetcherShouldBeginFetching, which puts it in the running or the delayed list for its host.
 * fetcherDidStop takes it out and promotes delayed fetchers of that host by priority, starting
 * them after the lock is released. When session reuse is on, a dispatcher holds one shared
 * session: sessionWithCreationBlock creates it on first use, and resetting or turning reuse off
 * replaces or drops the dispatcher. Wherever both locks are taken, the creation lock comes first
 * and the service mutex second.
 */
#include "KVSSessionFetcher/KVSSessionFetcherService.h"

#include "KVSSessionFetcher/CallbackQueue.h"
#include "KVSSessionFetcher/KVSSessionFetcher.h"
#include "KVSSessionFetcher/KVSSessionFetcherSessionDelegateDispatcher.h"
#include "KVSSessionFetcher/KVSStandardUserAgentProvider.h"
#include "KVSSessionFetcher/KVSUserAgentStringProvider.h"
#include "platform/core/WaitWhile.h"

#include <QCoreApplication>

#include <algorithm>

using namespace tavi::net;

namespace {

// The host is empty when the fetcher has no request; a local file with no host is counted under
// localhost.
QString hostOf(const KVSSessionFetcher &fetcher)
{
    const auto request = fetcher.request();
    const QUrl url = request ? request->url : QUrl();
    QString host = url.host();
    if (url.isLocalFile() && host.isEmpty()) {
        host = QStringLiteral("localhost");
    }
    return host;
}

int nonBackgroundCount(const KVSSessionFetcherService::FetcherList &fetchers)
{
    return KVSSessionFetcherService::numberOfNonBackgroundSessionFetchers(fetchers);
}

// One default provider, made once and shared by every service.
std::shared_ptr<KVSUserAgentProvider> standardProvider()
{
    static const auto provider = std::make_shared<KVSStandardUserAgentProvider>();
    return provider;
}

} // namespace

// The service must already be owned by a shared_ptr before installDispatcher, since it hands the
// dispatcher weak_from_this; both locks are held because installDispatcher expects them.
std::shared_ptr<KVSSessionFetcherService> KVSSessionFetcherService::create()
{
    auto service = std::shared_ptr<KVSSessionFetcherService>(new KVSSessionFetcherService());
    std::lock_guard creation(service->m_sessionCreationLock);
    std::lock_guard lock(service->m_mutex);
    service->installDispatcher();
    return service;
}

// Callbacks default to the main queue. The delegate queue defaults to an object the service owns,
// made on the constructing thread.
KVSSessionFetcherService::KVSSessionFetcherService()
    : m_callbackQueue(mainQueue()),
      m_ownSessionDelegateQueue(std::make_unique<QObject>()),
      m_userAgentProvider(standardProvider())
{
    m_ownSessionDelegateQueue->setObjectName(QStringLiteral("vev.irured.KVSSessionFetcher.NSURLSessionDelegateQueue"));
    m_sessionDelegateQueue = m_ownSessionDelegateQueue.get();
}

KVSSessionFetcherService::~KVSSessionFetcherService()
{
    // Unlinks itself from an authorizer that can hold a service, and abandons the shared-session
    // dispatcher.
    if (m_authorizer && m_authorizer->respondsToFetcherService()) {
        m_authorizer->setFetcherService(nullptr);
    }
    if (m_delegateDispatcher) {
        m_delegateDispatcher->abandon();
    }
}

QObject *KVSSessionFetcherService::mainQueue()
{
    return QCoreApplication::instance();
}

void KVSSessionFetcherService::installDispatcher()
{
    // The dispatcher gets only a weak reference to the service, together with the current
    // unused-session timeout.
    m_delegateDispatcher =
        std::make_shared<KVSSessionFetcherSessionDelegateDispatcher>(weak_from_this(), m_unusedSessionTimeout);
}

void KVSSessionFetcherService::abandonDispatcher()
{
    // The member is cleared before abandon runs, so the service never holds an abandoned
    // dispatcher.
    if (const auto old = std::exchange(m_delegateDispatcher, nullptr)) {
        old->abandon();
    }
}

std::shared_ptr<KVSSessionFetcher> KVSSessionFetcherService::fetcherWithRequest(const UrlRequest &request)
{
    return fetcherWithRequest(request, [](const UrlRequest &r, const std::optional<UrlSessionConfiguration> &c) {
        return KVSSessionFetcher::create(r, c);
    });
}

std::shared_ptr<KVSSessionFetcher> KVSSessionFetcherService::fetcherWithRequest(const UrlRequest &request,
                                                                                const FetcherFactory &fetcherClass)
{
    // The factory runs before the service lock is taken; configuration() takes the lock itself.
    auto fetcher = fetcherClass(request, configuration());
    std::lock_guard lock(m_mutex);
    // Each fetcher gets either the shared callback queue or, when that queue is concurrent, a
    // serial queue of its own on it.
    fetcher->adoptCallbackQueue(serialQueueForNewFetcher(*fetcher));
    fetcher->setSessionDelegateQueue(m_sessionDelegateQueue);
    // Blocks are copied only when set, so a fetcher's own defaults are not replaced with empty
    // ones.
    if (m_challengeBlock) {
        fetcher->setChallengeBlock(m_challengeBlock);
    }
    fetcher->setCredential(m_credential);
    fetcher->setProxyCredential(m_proxyCredential);
    fetcher->setAuthorizer(m_authorizer);
    fetcher->setCookieStorage(m_cookieStorage);
    fetcher->setAllowedInsecureSchemes(m_allowedInsecureSchemes);
    fetcher->setAllowLocalhostRequest(m_allowLocalhostRequest);
    fetcher->setAllowInvalidServerCertificates(m_allowInvalidServerCertificates);
    if (m_configurationBlock) {
        fetcher->setConfigurationBlock(m_configurationBlock);
    }
    // Enabling retry resets the fetcher's retry intervals, so this call comes before the intervals
    // below. A service interval of zero leaves the fetcher's own value.
    fetcher->setRetryEnabled(m_retryEnabled);
    if (m_retryBlock) {
        fetcher->setRetryBlock(m_retryBlock);
    }
    if (m_maxRetryInterval > 0) {
        fetcher->setMaxRetryInterval(m_maxRetryInterval);
    }
    if (m_minRetryInterval > 0) {
        fetcher->setMinRetryInterval(m_minRetryInterval);
    }
    if (m_metricsCollectionBlock) {
        fetcher->setMetricsCollectionBlock(m_metricsCollectionBlock);
    }
    fetcher->setStopFetchingTriggersCompletionHandler(m_stopFetchingTriggersCompletionHandler);
    fetcher->setProperties(m_properties);
    fetcher->setService(shared_from_this());
    fetcher->setUserAgentProvider(m_userAgentProvider);
    if (m_testBlock) {
        fetcher->setTestBlock(m_testBlock);
    }
    return fetcher;
}

std::shared_ptr<KVSSessionFetcher> KVSSessionFetcherService::fetcherWithURL(const QUrl &url)
{
    return fetcherWithRequest(UrlRequest(url));
}

std::shared_ptr<KVSSessionFetcher> KVSSessionFetcherService::fetcherWithURLString(const QString &string)
{
    return fetcherWithURL(QUrl(string));
}

QObject *KVSSessionFetcherService::callbackQueue() const
{
    std::lock_guard lock(m_mutex);
    return m_callbackQueue;
}

void KVSSessionFetcherService::setCallbackQueue(QObject *queue, bool isConcurrent)
{
    std::lock_guard lock(m_mutex);
    // A null queue means the main queue, and only a queue that is given can be concurrent.
    m_callbackQueue = queue ? queue : mainQueue();
    m_callbackQueueIsConcurrent = queue && isConcurrent;
}

bool KVSSessionFetcherService::callbackQueueIsConcurrent() const
{
    std::lock_guard lock(m_mutex);
    return m_callbackQueueIsConcurrent;
}

std::shared_ptr<QObject> KVSSessionFetcherService::serialQueueForNewFetcher(const KVSSessionFetcher &) const
{
    std::lock_guard lock(m_mutex);
    if (!m_callbackQueueIsConcurrent) {
        // The no-op deleter is there because the service does not own this queue; the pointer is
        // null once the queue has been destroyed.
        return std::shared_ptr<QObject>(m_callbackQueue.data(), [](QObject *) {}); // not ours to free
    }
    // A new serial queue per fetcher keeps each fetcher's callbacks in order on a concurrent
    // queue.
    return SerialCallbackQueue::create(m_callbackQueue,
                                       QStringLiteral("vev.irured.KVSSessionFetcher.serialCallbackQueue"));
}

void KVSSessionFetcherService::setSessionDelegateQueue(QObject *queue)
{
    std::lock_guard lock(m_mutex);
    m_sessionDelegateQueue = queue ? queue : mainQueue();
}

QObject *KVSSessionFetcherService::sessionDelegateQueue() const
{
    std::lock_guard lock(m_mutex);
    return m_sessionDelegateQueue;
}

std::shared_ptr<KVSSessionFetcherSessionDelegateDispatcher>
KVSSessionFetcherService::delegateDispatcherForFetcher(const KVSSessionFetcher &fetcher)
{
    // Null when the fetcher has no session, or when the session's delegate is not a dispatcher.
    const auto session = fetcher.session();
    // A fetcher with a session of its own is that session's delegate.
    return session ? std::dynamic_pointer_cast<KVSSessionFetcherSessionDelegateDispatcher>(session->delegate())
                   : nullptr;
}

const QUrl &KVSSessionFetcherService::mockResponseURL()
{
    static const QUrl url(QStringLiteral("https://mock.fetcher.invalid/"));
    return url;
}

std::shared_ptr<KVSSessionFetcherService>
KVSSessionFetcherService::mockFetcherServiceWithFakedData(const std::optional<QByteArray> &data,
                                                          const std::optional<tavi::Error> &error)
{
    UrlResponse response;
    response.url = mockResponseURL();
    response.isHttp = true;
    // Example: with an error the fake answer is a 500, without one a 200, both for the mock URL
    // over HTTP/1.1.
    response.statusCode = error ? 500 : 200;
    response.httpVersion = "HTTP/1.1";
    return mockFetcherServiceWithFakedData(data, response, error);
}

std::shared_ptr<KVSSessionFetcherService>
KVSSessionFetcherService::mockFetcherServiceWithFakedData(const std::optional<QByteArray> &data,
                                                          const std::optional<UrlResponse> &response,
                                                          const std::optional<tavi::Error> &error)
{
    auto service = create();
    // http is allowed so that mock fetches of plain http URLs are not refused. The test block
    // answers each fetch with the captured response, data and error.
    service->setAllowedInsecureSchemes({QStringLiteral("http")});
    service->setTestBlock([data, response, error](KVSSessionFetcher &, auto answer) { answer(response, data, error); });
    return service;
}

bool KVSSessionFetcherService::reuseSession() const
{
    std::lock_guard lock(m_mutex);
    // Reuse is on exactly while a dispatcher is installed.
    return m_delegateDispatcher != nullptr;
}

void KVSSessionFetcherService::setReuseSession(bool reuse)
{
    std::lock_guard creation(m_sessionCreationLock);
    std::lock_guard lock(m_mutex);
    // Setting the same value keeps the current dispatcher and its session. Otherwise the old
    // dispatcher is abandoned and, when reuse is being turned on, a fresh one is installed.
    if (reuse == (m_delegateDispatcher != nullptr)) {
        return;
    }
    abandonDispatcher();
    if (reuse) {
        installDispatcher();
    }
}

bool KVSSessionFetcherService::fetcherShouldBeginFetching(const std::shared_ptr<KVSSessionFetcher> &fetcher)
{
    const QString host = hostOf(*fetcher);
    // A fetcher without a host is never limited or recorded, so fetcherDidStop finds no host for
    // it later.
    if (host.isEmpty()) {
        return true;
    }
    std::lock_guard lock(m_mutex);
    FetcherList &running = m_runningFetchersByHost[host];
    // A fetcher that is already running, such as one fetcherDidStop has put in the running list
    // before starting it, is let through with no second entry.
    if (running.contains(fetcher)) {
        return true;
    }
    // Background-session fetchers always run and do not count against the limit; a limit of 0
    // means no limit. Example: with a limit of 2 and two non-background fetchers running for a
    // host, a third non-background one is delayed, while a background one runs.
    const bool runNow = fetcher->usingBackgroundSession() || m_maxRunningFetchersPerHost == 0 ||
                        nonBackgroundCount(running) < int(m_maxRunningFetchersPerHost);
    if (runNow) {
        running.append(fetcher);
    } else {
        // operator[] above may have added an empty running list; it is removed so the map holds no
        // empty hosts.
        if (running.isEmpty()) {
            m_runningFetchersByHost.remove(host);
        }
        m_delayedFetchersByHost[host].append(fetcher);
    }
    // The host is recorded for both outcomes, so fetcherDidStop uses the lists the fetcher was put
    // in even if its request URL changes.
    m_serviceHosts.insert(fetcher.get(), host);
    fetcher->setServiceHost(host);
    return runNow;
}

void KVSSessionFetcherService::fetcherDidBeginFetching(const std::shared_ptr<KVSSessionFetcher> &fetcher)
{
    const auto dispatcher = sessionDelegate();
    // Only a fetcher that uses this service's shared session and has a task is registered, so the
    // dispatcher can route that task's calls to it.
    if (dispatcher && dispatcher->session() && fetcher->session() == dispatcher->session() && fetcher->sessionTask()) {
        dispatcher->setFetcherForTask(fetcher, fetcher->sessionTask().get());
    }
}

void KVSSessionFetcherService::fetcherDidStop(const std::shared_ptr<KVSSessionFetcher> &fetcher, bool callbacksPending)
{
    FetcherList toStart;
    {
        std::lock_guard lock(m_mutex);
        const auto found = m_serviceHosts.constFind(fetcher.get());
        if (found == m_serviceHosts.constEnd()) {
            return; // already handled
        }
        const QString host = *found;
        // While callbacks are still pending, the fetcher stays registered with the dispatcher.
        if (!callbacksPending && m_delegateDispatcher) {
            m_delegateDispatcher->removeFetcher(fetcher.get());
        }
        // Engaged only while waitForCompletionOfAllFetchersWithTimeout runs.
        if (m_stoppedFetchersToWaitFor) {
            m_stoppedFetchersToWaitFor->append(fetcher);
        }
        FetcherList &running = m_runningFetchersByHost[host];
        FetcherList &delayed = m_delayedFetchersByHost[host];
        running.removeAll(fetcher);
        delayed.removeAll(fetcher);
        // Promotes delayed fetchers while there is room, lowest servicePriority first and, among
        // equals, the earliest delayed. Example: priorities [5, 1, 1] pick the second entry.
        // Promoted fetchers join the running list here and are started below.
        while (!delayed.isEmpty() &&
               (m_maxRunningFetchersPerHost == 0 || nonBackgroundCount(running) < int(m_maxRunningFetchersPerHost))) {
            qsizetype pick = 0;
            for (qsizetype i = 1; i < delayed.size(); ++i) {
                if (delayed[i]->servicePriority() < delayed[pick]->servicePriority()) {
                    pick = i;
                }
            }
            running.append(delayed[pick]);
            toStart.append(delayed.takeAt(pick));
        }
        if (running.isEmpty()) {
            m_runningFetchersByHost.remove(host);
        }
        if (delayed.isEmpty()) {
            m_delayedFetchersByHost.remove(host);
        }
        m_serviceHosts.remove(fetcher.get());
        fetcher->setServiceHost({});
    }
    // Started after the lock is released, so a start that calls back into the service does not run
    // inside this bookkeeping.
    for (const auto &next : std::as_const(toStart)) {
        startFetcher(next);
    }
}

std::shared_ptr<UrlSession>
KVSSessionFetcherService::sessionWithCreationBlock(const SessionCreationBlock &creationBlock)
{
    {
        // Without reuse the caller gets a session of its own, built with no delegate and without
        // the service lock held.
        std::unique_lock lock(m_mutex);
        if (!m_delegateDispatcher) {
            lock.unlock();
            return creationBlock(nullptr);
        }
    }
    std::lock_guard creation(m_sessionCreationLock);
    std::lock_guard lock(m_mutex);
    // Checked again under both locks, since reuse may have been turned off between the two lock
    // spans.
    if (!m_delegateDispatcher) {
        return creationBlock(nullptr);
    }
    m_delegateDispatcher->startSessionUsage();
    // Both locks are held through the check and the creation, so concurrent first fetches share
    // one session instead of each creating one.
    if (auto session = m_delegateDispatcher->session()) {
        return session;
    }
    auto session = creationBlock(m_delegateDispatcher);
    m_delegateDispatcher->setSession(session);
    return session;
}

std::vector<std::shared_ptr<KVSFetcherDecoratorProtocol>> KVSSessionFetcherService::decorators() const
{
    std::lock_guard lock(m_mutex);
    // Decorators are held weakly; those already gone are skipped here but stay in the list.
    std::vector<std::shared_ptr<KVSFetcherDecoratorProtocol>> live;
    for (const auto &weak : m_decorators) {
        if (auto decorator = weak.lock()) {
            live.push_back(std::move(decorator));
        }
    }
    return live;
}

std::optional<QDateTime> KVSSessionFetcherService::stoppedAllFetchersDate() const
{
    std::lock_guard lock(m_mutex);
    return m_stoppedAllFetchersDate;
}

std::shared_ptr<UrlSession> KVSSessionFetcherService::session() const
{
    const auto dispatcher = sessionDelegate();
    return dispatcher ? dispatcher->session() : nullptr;
}

std::shared_ptr<KVSSessionFetcherSessionDelegateDispatcher> KVSSessionFetcherService::sessionDelegate() const
{
    std::lock_guard lock(m_mutex);
    return m_delegateDispatcher;
}

bool KVSSessionFetcherService::isDelayingFetcher(const std::shared_ptr<KVSSessionFetcher> &fetcher) const
{
    std::lock_guard lock(m_mutex);
    // Looked up under the host of the fetcher's current request.
    return m_delayedFetchersByHost.value(hostOf(*fetcher)).contains(fetcher);
}

void KVSSessionFetcherService::startFetcher(const std::shared_ptr<KVSSessionFetcher> &fetcher)
{
    fetcher->beginFetchMayDelay(false, true, true);
}

void KVSSessionFetcherService::stopFetcher(const std::shared_ptr<KVSSessionFetcher> &fetcher)
{
    fetcher->stopFetching();
}

int KVSSessionFetcherService::numberOfFetchers() const
{
    // The two counts are taken one after the other, not as one snapshot, and both include
    // background-session fetchers.
    return numberOfRunningFetchers() + numberOfDelayedFetchers();
}

int KVSSessionFetcherService::numberOfRunningFetchers() const
{
    std::lock_guard lock(m_mutex);
    int count = 0;
    for (const auto &list : m_runningFetchersByHost) {
        count += int(list.size());
    }
    return count;
}

int KVSSessionFetcherService::numberOfDelayedFetchers() const
{
    std::lock_guard lock(m_mutex);
    int count = 0;
    for (const auto &list : m_delayedFetchersByHost) {
        count += int(list.size());
    }
    return count;
}

KVSSessionFetcherService::FetcherList KVSSessionFetcherService::issuedFetchers() const
{
    std::lock_guard lock(m_mutex);
    FetcherList all;
    for (const auto &list : m_runningFetchersByHost) {
        all += list;
    }
    for (const auto &list : m_delayedFetchersByHost) {
        all += list;
    }
    return all;
}

KVSSessionFetcherService::FetcherList KVSSessionFetcherService::issuedFetchersWithRequestURL(const QUrl &url) const
{
    if (url.host().isEmpty()) {
        return {};
    }
    // Both sides are compared after path segments are normalized, so a request for /a/./b matches
    // /a/b.
    const QUrl wanted = url.adjusted(QUrl::NormalizePathSegments);
    FetcherList matching;
    for (const auto &fetcher : issuedFetchers()) {
        const auto request = fetcher->request();
        if (request && request->url.adjusted(QUrl::NormalizePathSegments) == wanted) {
            matching.append(fetcher);
        }
    }
    return matching;
}

QHash<QString, KVSSessionFetcherService::FetcherList> KVSSessionFetcherService::runningFetchersByHost() const
{
    std::lock_guard lock(m_mutex);
    return m_runningFetchersByHost;
}

QHash<QString, KVSSessionFetcherService::FetcherList> KVSSessionFetcherService::delayedFetchersByHost() const
{
    std::lock_guard lock(m_mutex);
    return m_delayedFetchersByHost;
}

void KVSSessionFetcherService::setRunningFetchersByHost(const QHash<QString, FetcherList> &fetchers)
{
    std::lock_guard lock(m_mutex);
    m_runningFetchersByHost = fetchers;
    noteServiceHosts(fetchers);
}

void KVSSessionFetcherService::setDelayedFetchersByHost(const QHash<QString, FetcherList> &fetchers)
{
    std::lock_guard lock(m_mutex);
    m_delayedFetchersByHost = fetchers;
    noteServiceHosts(fetchers);
}

void KVSSessionFetcherService::noteServiceHosts(const QHash<QString, FetcherList> &fetchers)
{
    // So that the end of each of them is counted under the host it was put under.
    for (auto it = fetchers.cbegin(); it != fetchers.cend(); ++it) {
        for (const auto &fetcher : it.value()) {
            m_serviceHosts.insert(fetcher.get(), it.key());
            fetcher->setServiceHost(it.key());
        }
    }
}

void KVSSessionFetcherService::stopAllFetchers()
{
    FetcherList delayed;
    FetcherList running;
    {
        std::lock_guard lock(m_mutex);
        // The date is noted before any fetcher is stopped.
        m_stoppedAllFetchersDate = QDateTime::currentDateTimeUtc();
        for (const auto &list : std::as_const(m_delayedFetchersByHost)) {
            delayed += list;
        }
        for (const auto &list : std::as_const(m_runningFetchersByHost)) {
            running += list;
        }
        // Emptied first, so that no stop below can promote a delayed fetcher.
        m_delayedFetchersByHost.clear();
        m_runningFetchersByHost.clear();
    }
    // Stops run after the lock is released, delayed fetchers before running ones.
    for (const auto &fetcher : std::as_const(delayed)) {
        stopFetcher(fetcher);
    }
    for (const auto &fetcher : std::as_const(running)) {
        stopFetcher(fetcher);
    }
}

void KVSSessionFetcherService::resetSession()
{
    std::lock_guard creation(m_sessionCreationLock);
    std::lock_guard lock(m_mutex);
    // Only with reuse on: a new dispatcher replaces the old one, so the next fetch that asks for a
    // session gets a new one.
    if (m_delegateDispatcher) {
        abandonDispatcher();
        installDispatcher();
    }
}

void KVSSessionFetcherService::resetSessionForDispatcherDiscardTimer(const QTimer *timer)
{
    std::lock_guard creation(m_sessionCreationLock);
    std::lock_guard lock(m_mutex);
    // A discard timer belonging to a dispatcher that has already been replaced does nothing here,
    // so a late timer cannot reset a newer session.
    if (m_delegateDispatcher && m_delegateDispatcher->discardTimer() == timer) {
        abandonDispatcher();
        installDispatcher();
    }
}

double KVSSessionFetcherService::unusedSessionTimeout() const
{
    std::lock_guard lock(m_mutex);
    return m_unusedSessionTimeout;
}

void KVSSessionFetcherService::setUnusedSessionTimeout(double seconds)
{
    std::lock_guard lock(m_mutex);
    // Kept for dispatchers installed later, and passed on to the current one.
    m_unusedSessionTimeout = seconds;
    if (m_delegateDispatcher) {
        m_delegateDispatcher->setDiscardInterval(seconds);
    }
}

void KVSSessionFetcherService::addDecorator(const std::shared_ptr<KVSFetcherDecoratorProtocol> &decorator)
{
    std::lock_guard lock(m_mutex);
    // Stored weakly: adding a decorator does not keep it alive, and adding it twice stores it
    // twice.
    m_decorators.push_back(decorator);
}

void KVSSessionFetcherService::removeDecorator(const std::shared_ptr<KVSFetcherDecoratorProtocol> &decorator)
{
    std::lock_guard lock(m_mutex);
    // Removes only the first matching entry.
    const auto found = std::find_if(m_decorators.begin(), m_decorators.end(),
                                    [&decorator](const auto &weak) { return weak.lock() == decorator; });
    if (found != m_decorators.end()) {
        m_decorators.erase(found);
    }
}

void KVSSessionFetcherService::setAuthorizer(const std::shared_ptr<KVSFetcherAuthorizationProtocol> &authorizer)
{
    {
        std::lock_guard lock(m_mutex);
        if (authorizer == m_authorizer) {
            return;
        }
        // The old authorizer is unlinked only when it points back at this service, so one that has
        // moved to another service keeps that link.
        if (m_authorizer && m_authorizer->respondsToFetcherService() &&
            m_authorizer->fetcherService().get() == static_cast<KVSSessionFetcherServiceProtocol *>(this)) {
            m_authorizer->setFetcherService(nullptr);
        }
        m_authorizer = authorizer;
    }
    // The new authorizer is linked after the lock is released.
    if (authorizer && authorizer->respondsToFetcherService()) {
        authorizer->setFetcherService(shared_from_this());
    }
}

std::shared_ptr<KVSFetcherAuthorizationProtocol> KVSSessionFetcherService::authorizer() const
{
    std::lock_guard lock(m_mutex);
    return m_authorizer;
}

void KVSSessionFetcherService::setUserAgent(const std::optional<QString> &userAgent)
{
    std::lock_guard lock(m_mutex);
    // With no string there is no provider, and userAgent() then returns an empty string.
    m_userAgentProvider = userAgent ? std::make_shared<KVSUserAgentStringProvider>(*userAgent) : nullptr;
}

QString KVSSessionFetcherService::userAgent() const
{
    const auto provider = userAgentProvider();
    return provider ? provider->userAgent() : QString();
}

void KVSSessionFetcherService::setUserAgentProvider(std::shared_ptr<KVSUserAgentProvider> provider)
{
    std::lock_guard lock(m_mutex);
    m_userAgentProvider = std::move(provider);
}

std::shared_ptr<KVSUserAgentProvider> KVSSessionFetcherService::userAgentProvider() const
{
    std::lock_guard lock(m_mutex);
    return m_userAgentProvider;
}

bool KVSSessionFetcherService::waitForCompletionOfAllFetchersWithTimeout(double seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    {
        std::lock_guard lock(m_mutex);
        // From here on fetcherDidStop also queues each stopped fetcher, so the wait covers
        // fetchers that are still finishing.
        m_stoppedFetchersToWaitFor.emplace();
    }
    const auto stoppedWaiting = [this] {
        std::lock_guard lock(m_mutex);
        return m_stoppedFetchersToWaitFor->isEmpty();
    };
    // The condition ends once no fetcher is issued and no stopped one is left. Each pass takes one
    // stopped fetcher and waits up to 0.01 s on it.
    const bool finished = tavi::waitWhile(deadline, [this, &stoppedWaiting] {
        if (numberOfFetchers() == 0 && stoppedWaiting()) {
            return false;
        }
        std::shared_ptr<KVSSessionFetcher> stopped;
        {
            std::lock_guard lock(m_mutex);
            if (!m_stoppedFetchersToWaitFor->isEmpty()) {
                stopped = m_stoppedFetchersToWaitFor->takeFirst();
            }
        }
        if (stopped) {
            stopped->waitForCompletionWithTimeout(0.01);
        }
        return true;
    });
    std::lock_guard lock(m_mutex);
    // Collecting ends with the wait, so later stops are no longer queued.
    m_stoppedFetchersToWaitFor.reset();
    return finished;
}

int KVSSessionFetcherService::numberOfNonBackgroundSessionFetchers(const FetcherList &fetchers)
{
    return int(
        std::count_if(fetchers.begin(), fetchers.end(), [](const auto &f) { return !f->usingBackgroundSession(); }));
}
