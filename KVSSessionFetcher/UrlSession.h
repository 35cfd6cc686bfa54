#pragma once

#include "KVSSessionFetcher/UrlSessionConfiguration.h"
#include "KVSSessionFetcher/UrlSessionDelegate.h"
#include "KVSSessionFetcher/UrlSessionTask.h"

#include <QList>
#include <QObject>

#include <functional>
#include <memory>
#include <vector>

class QNetworkAccessManager;

namespace tavi::net {

// A set of tasks sharing one connection pool, one configuration and one delegate,
// all on the thread that made it. The session keeps its delegate until it is
// invalidated: that is what keeps a running fetch alive.
class UrlSession : public QObject, public std::enable_shared_from_this<UrlSession> {
    Q_OBJECT

public:
    struct Tasks {
        QList<std::shared_ptr<UrlSessionTask>> dataTasks;
        QList<std::shared_ptr<UrlSessionTask>> uploadTasks;
        QList<std::shared_ptr<UrlSessionTask>> downloadTasks;
    };

    static std::shared_ptr<UrlSession> create(UrlSessionConfiguration configuration,
                                              std::shared_ptr<UrlSessionDelegate> delegate);
    ~UrlSession() override;

    const UrlSessionConfiguration &configuration() const { return m_configuration; }
    std::shared_ptr<UrlSessionDelegate> delegate() const { return m_delegate; }
    QString sessionDescription() const { return m_description; }
    void setSessionDescription(const QString &description) { m_description = description; }

    // Each returns a suspended task, or null once the session is invalidated.
    std::shared_ptr<UrlSessionTask> dataTask(const UrlRequest &request);
    std::shared_ptr<UrlSessionTask> uploadTask(const UrlRequest &request, const QByteArray &body);
    std::shared_ptr<UrlSessionTask> uploadTaskFromFile(const UrlRequest &request, const QString &path);
    // The body comes from the delegate's needNewBodyStream, afresh for each attempt.
    std::shared_ptr<UrlSessionTask> uploadTaskWithStreamedRequest(const UrlRequest &request);
    std::shared_ptr<UrlSessionTask> downloadTask(const UrlRequest &request);
    // The body, response and error go to the handler instead of the delegate,
    // which still answers redirects and challenges.
    std::shared_ptr<UrlSessionTask> dataTask(const UrlRequest &request,
                                             UrlSessionTask::CompletionHandler completionHandler);

    // Running tasks finish; no new task is made; the delegate hears of the end.
    void finishTasksAndInvalidate();
    void invalidateAndCancel();
    bool isInvalidated() const { return m_invalidating; }

    // The live tasks by kind, answered on the next turn of the event loop.
    void getTasks(std::function<void(Tasks)> completion);

    QNetworkAccessManager *networkAccessManager() const { return m_manager; }

private:
    friend class UrlSessionTask;
    UrlSession(UrlSessionConfiguration configuration, std::shared_ptr<UrlSessionDelegate> delegate);
    std::shared_ptr<UrlSessionTask> makeTask(UrlSessionTask::Kind kind, const UrlRequest &request);
    // A manager set up as the session's own: the same cookies, cache folder and rules.
    QNetworkAccessManager *createNetworkAccessManager(QObject *parent) const;
    void taskCompleted(UrlSessionTask *task);
    void invalidateIfDone();

    UrlSessionConfiguration m_configuration;
    std::shared_ptr<UrlSessionDelegate> m_delegate;
    QNetworkAccessManager *m_manager;
    QString m_description;
    std::vector<std::shared_ptr<UrlSessionTask>> m_tasks; // made and not yet completed
    quint64 m_nextIdentifier = 1;
    bool m_invalidating = false;
    bool m_invalidated = false;
    std::shared_ptr<UrlSession> m_selfUntilInvalid;
};

} // namespace tavi::net

// A session travels in notifications' user info.
Q_DECLARE_METATYPE(std::shared_ptr<tavi::net::UrlSession>)
