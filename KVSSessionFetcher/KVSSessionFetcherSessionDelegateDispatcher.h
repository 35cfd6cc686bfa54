/*
 * Declares the delegate that a fetcher service's shared session reports to. It keeps a map from
 * each task's address to the fetcher that owns it, so each session callback can be routed by task.
 * The session, the map and the discard timer are guarded by one recursive mutex. Fetchers are
 * added per task with setFetcherForTask and are removed either by task or by fetcher.
 * startSessionUsage, abandon and the discard timer, whose interval setDiscardInterval gives in
 * seconds, control how long the session is kept.
 */
#pragma once

#include "KVSSessionFetcher/UrlSession.h"
#include "KVSSessionFetcher/UrlSessionDelegate.h"

#include <QHash>
#include <QTimer>

#include <memory>
#include <mutex>

class KVSSessionFetcher;
class KVSSessionFetcherService;

// The delegate of a service's shared session: hands each task's callbacks to the
// fetcher that owns the task, and answers those of a task that has none.
class KVSSessionFetcherSessionDelegateDispatcher
    : public tavi::net::UrlSessionDelegate,
      public std::enable_shared_from_this<KVSSessionFetcherSessionDelegateDispatcher> {
public:
    // The parent service is held weakly, so the dispatcher never keeps its service alive.
    KVSSessionFetcherSessionDelegateDispatcher(std::weak_ptr<KVSSessionFetcherService> parentService,
                                               double sessionDiscardInterval);
    ~KVSSessionFetcherSessionDelegateDispatcher() override;

    std::shared_ptr<tavi::net::UrlSession> session() const;
    void setSession(std::shared_ptr<tavi::net::UrlSession> session);
    double discardInterval() const;
    void setDiscardInterval(double seconds);
    // Gives read-only access to the timer; it returns null whenever no discard timer exists.
    const QTimer *discardTimer() const { return m_discardTimer.get(); }

    // Tasks are keyed by their raw address, so a task that is dropped from the map must not be
    // looked up again after it is freed.
    void setFetcherForTask(const std::shared_ptr<KVSSessionFetcher> &fetcher, const tavi::net::UrlSessionTask *task);
    void removeFetcher(const KVSSessionFetcher *fetcher);
    std::shared_ptr<KVSSessionFetcher> fetcherForTask(const tavi::net::UrlSessionTask *task) const;
    void removeTaskFromMap(const tavi::net::UrlSessionTask *task);
    int mappedTaskCount() const;
    // The class, the address, the session (or "<no session>") and the tasks
    // with their fetchers (or "<no tasks>").
    QString description() const;
    void startSessionUsage();
    void abandon();
    void startDiscardTimer();
    void destroyDiscardTimer();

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
    void didCompleteWithError(tavi::net::UrlSession &, tavi::net::UrlSessionTask &,
                              const std::optional<tavi::Error> &) override;
    void didBecomeInvalidWithError(tavi::net::UrlSession &, const std::optional<tavi::Error> &) override;
    void needNewBodyStream(tavi::net::UrlSession &, tavi::net::UrlSessionTask &, tavi::net::BodyStreamAnswer) override;
    // This override receives both the data task and the download task that replaces it, while the
    // map is keyed by task address.
    void didBecomeDownloadTask(tavi::net::UrlSession &, tavi::net::UrlSessionTask &dataTask,
                               tavi::net::UrlSessionTask &downloadTask) override;
    void willCacheResponse(tavi::net::UrlSession &, tavi::net::UrlSessionTask &, const tavi::net::CachedUrlResponse &,
                           tavi::net::CacheAnswer) override;
    void didResumeAtOffset(tavi::net::UrlSession &, tavi::net::UrlSessionTask &, qint64, qint64) override;
    void didFinishCollectingMetrics(tavi::net::UrlSession &, tavi::net::UrlSessionTask &,
                                    const tavi::net::UrlSessionTaskMetrics &) override;

private:
    void discardTimerFired(const QTimer *timer);

    // This is a weak reference, so the service may already be gone by the time the dispatcher uses
    // it.
    std::weak_ptr<KVSSessionFetcherService> m_parentService;
    // The mutex is recursive, so a thread that already holds it can lock it again without
    // deadlocking.
    mutable std::recursive_mutex m_mutex;
    std::shared_ptr<tavi::net::UrlSession> m_session;
    // Each entry holds a shared_ptr, so a mapped fetcher stays alive at least as long as its
    // entry.
    QHash<const tavi::net::UrlSessionTask *, std::shared_ptr<KVSSessionFetcher>> m_taskToFetcherMap;
    // The dispatcher owns the timer outright, and the timer is destroyed with the dispatcher.
    std::unique_ptr<QTimer> m_discardTimer;
    double m_discardInterval;
};
