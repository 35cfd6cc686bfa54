#include "KVSSessionFetcher/UrlSession.h"

#include "KVSSessionFetcher/CookieJarAdapter.h"

#include <QNetworkAccessManager>
#include <QNetworkCacheMetaData>
#include <QNetworkDiskCache>
#include <QNetworkReply>

#include <algorithm>

namespace tavi::net {

namespace {

// The cache is keyed by URL alone, and the cookies an answer sets were meant
// for whoever asked first: no entry keeps them, nor hands them to the next
// fetch of that URL, also one an older build stored.
QNetworkCacheMetaData withoutCookies(QNetworkCacheMetaData metaData)
{
    QNetworkCacheMetaData::RawHeaderList headers = metaData.rawHeaders();
    headers.removeIf([](const QNetworkCacheMetaData::RawHeader &header) {
        return header.first.compare("Set-Cookie", Qt::CaseInsensitive) == 0 ||
               header.first.compare("Set-Cookie2", Qt::CaseInsensitive) == 0;
    });
    metaData.setRawHeaders(headers);
    return metaData;
}

class CookielessDiskCache : public QNetworkDiskCache {
public:
    using QNetworkDiskCache::QNetworkDiskCache;

    QNetworkCacheMetaData metaData(const QUrl &url) override
    {
        return withoutCookies(QNetworkDiskCache::metaData(url));
    }
    void updateMetaData(const QNetworkCacheMetaData &metaData) override
    {
        QNetworkDiskCache::updateMetaData(withoutCookies(metaData));
    }
    QIODevice *prepare(const QNetworkCacheMetaData &metaData) override
    {
        return QNetworkDiskCache::prepare(withoutCookies(metaData));
    }
};

} // namespace

std::shared_ptr<UrlSession> UrlSession::create(UrlSessionConfiguration configuration,
                                               std::shared_ptr<UrlSessionDelegate> delegate)
{
    // A session may lose its last owner inside one of its own replies' signals.
    return std::shared_ptr<UrlSession>(new UrlSession(std::move(configuration), std::move(delegate)),
                                       [](UrlSession *session) { session->deleteLater(); });
}

UrlSession::UrlSession(UrlSessionConfiguration configuration, std::shared_ptr<UrlSessionDelegate> delegate)
    : m_configuration(std::move(configuration)),
      m_delegate(std::move(delegate)),
      m_manager(createNetworkAccessManager(this))
{
}

QNetworkAccessManager *UrlSession::createNetworkAccessManager(QObject *parent) const
{
    auto *manager = new QNetworkAccessManager(parent);
    manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    manager->setCookieJar(new CookieJarAdapter(m_configuration.cookieStorage));
    manager->setAutoDeleteReplies(false);
    if (!m_configuration.urlCacheDirectory.isEmpty()) {
        auto *cache = new CookielessDiskCache(manager);
        cache->setCacheDirectory(m_configuration.urlCacheDirectory);
        if (m_configuration.urlCacheMaximumSize > 0) {
            cache->setMaximumCacheSize(m_configuration.urlCacheMaximumSize);
        }
        manager->setCache(cache);
    }
    return manager;
}

UrlSession::~UrlSession() = default;

std::shared_ptr<UrlSessionTask> UrlSession::makeTask(UrlSessionTask::Kind kind, const UrlRequest &request)
{
    if (m_invalidating) {
        return nullptr;
    }
    auto task = std::shared_ptr<UrlSessionTask>(new UrlSessionTask(kind, m_nextIdentifier++, weak_from_this(), request),
                                                [](UrlSessionTask *t) { t->deleteLater(); });
    m_tasks.push_back(task);
    return task;
}

std::shared_ptr<UrlSessionTask> UrlSession::dataTask(const UrlRequest &request)
{
    return makeTask(UrlSessionTask::Kind::Data, request);
}

std::shared_ptr<UrlSessionTask> UrlSession::dataTask(const UrlRequest &request,
                                                     UrlSessionTask::CompletionHandler completionHandler)
{
    auto task = makeTask(UrlSessionTask::Kind::Data, request);
    if (task) {
        task->m_completionHandler = std::move(completionHandler);
    }
    return task;
}

std::shared_ptr<UrlSessionTask> UrlSession::uploadTask(const UrlRequest &request, const QByteArray &body)
{
    auto task = makeTask(UrlSessionTask::Kind::Upload, request);
    if (task) {
        task->m_uploadData = body;
        task->m_bytesExpectedToSend = body.size();
    }
    return task;
}

std::shared_ptr<UrlSessionTask> UrlSession::uploadTaskFromFile(const UrlRequest &request, const QString &path)
{
    auto task = makeTask(UrlSessionTask::Kind::Upload, request);
    if (task) {
        task->m_uploadFile = path;
    }
    return task;
}

std::shared_ptr<UrlSessionTask> UrlSession::uploadTaskWithStreamedRequest(const UrlRequest &request)
{
    auto task = makeTask(UrlSessionTask::Kind::Upload, request);
    if (task) {
        task->m_streamed = true;
    }
    return task;
}

std::shared_ptr<UrlSessionTask> UrlSession::downloadTask(const UrlRequest &request)
{
    return makeTask(UrlSessionTask::Kind::Download, request);
}

void UrlSession::finishTasksAndInvalidate()
{
    if (m_invalidating) {
        return;
    }
    m_invalidating = true;
    m_selfUntilInvalid = shared_from_this();
    // Even with no task left the delegate hears of it later, never inside this call.
    QMetaObject::invokeMethod(
        this, [this] { invalidateIfDone(); }, Qt::QueuedConnection);
}

void UrlSession::invalidateAndCancel()
{
    finishTasksAndInvalidate();
    const auto tasks = m_tasks;
    for (const auto &task : tasks) {
        task->cancel();
    }
}

void UrlSession::getTasks(std::function<void(Tasks)> completion)
{
    QMetaObject::invokeMethod(
        this,
        [this, completion = std::move(completion)] {
            Tasks tasks;
            for (const auto &task : m_tasks) {
                switch (task->kind()) {
                case UrlSessionTask::Kind::Data: tasks.dataTasks.append(task); break;
                case UrlSessionTask::Kind::Upload: tasks.uploadTasks.append(task); break;
                case UrlSessionTask::Kind::Download: tasks.downloadTasks.append(task); break;
                }
            }
            completion(tasks);
        },
        Qt::QueuedConnection);
}

void UrlSession::taskCompleted(UrlSessionTask *task)
{
    std::erase_if(m_tasks, [task](const auto &t) { return t.get() == task; });
    if (m_invalidating) {
        invalidateIfDone();
    }
}

void UrlSession::invalidateIfDone()
{
    const bool suspendedOnly = std::all_of(
        m_tasks.begin(), m_tasks.end(), [](const auto &t) { return t->state() == UrlSessionTask::State::Suspended; });
    if (m_invalidated || !suspendedOnly) {
        return;
    }
    m_invalidated = true;
    const auto keepAlive = std::move(m_selfUntilInvalid);
    const auto delegate = std::move(m_delegate);
    m_tasks.clear();
    if (delegate) {
        delegate->didBecomeInvalidWithError(*this, std::nullopt);
    }
}

} // namespace tavi::net

#include "moc_UrlSession.cpp"
