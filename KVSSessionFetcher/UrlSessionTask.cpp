#include "KVSSessionFetcher/UrlSessionTask.h"

#include "KVSSessionFetcher/UrlError.h"
#include "KVSSessionFetcher/UrlSession.h"

#include <QFile>
#include <QNetworkReply>
#include <QTemporaryFile>

#include <chrono>

namespace tavi::net {

UrlSessionTask::UrlSessionTask(Kind kind, quint64 identifier, std::weak_ptr<UrlSession> session, UrlRequest request)
    : m_kind(kind),
      m_identifier(identifier),
      m_session(std::move(session)),
      m_originalRequest(request),
      m_currentRequest(std::move(request))
{
    m_idleTimer.setSingleShot(true);
    connect(&m_idleTimer, &QTimer::timeout, this, [this] {
        complete(urlError(kUrlErrorTimedOut, m_currentRequest.url, QStringLiteral("The request timed out.")));
    });
}

UrlSessionTask::~UrlSessionTask()
{
    dropReply();
}

std::shared_ptr<UrlSessionDelegate> UrlSessionTask::delegate() const
{
    const auto session = m_session.lock();
    return session ? session->delegate() : nullptr;
}

void UrlSessionTask::resume()
{
    if (m_state != State::Suspended) {
        return;
    }
    m_state = State::Running;
    m_metrics.taskIntervalStart = QDateTime::currentDateTimeUtc();
    startAttempt();
}

void UrlSessionTask::cancel()
{
    if (m_state == State::Completed || m_state == State::Canceling) {
        return;
    }
    m_state = State::Canceling;
    dropReply();
    m_idleTimer.stop();
    const quint64 generation = ++m_generation;
    QMetaObject::invokeMethod(
        this,
        [this, generation] {
            if (generation == m_generation) {
                complete(urlError(kUrlErrorCancelled, m_currentRequest.url, QStringLiteral("cancelled")));
            }
        },
        Qt::QueuedConnection);
}

void UrlSessionTask::dropReply()
{
    if (m_reply) {
        QNetworkReply *reply = m_reply;
        m_reply = nullptr;
        reply->disconnect(this);
        if (reply->isRunning()) {
            reply->abort();
        }
        reply->deleteLater();
    }
}

void UrlSessionTask::restartIdleTimer()
{
    const double seconds =
        m_currentRequest.timeoutInterval > 0 ? m_currentRequest.timeoutInterval : UrlRequest::kDefaultTimeoutInterval;
    m_idleTimer.start(std::chrono::milliseconds(static_cast<qint64>(seconds * 1000)));
}

QByteArray UrlSessionTask::method() const
{
    return m_currentRequest.httpMethod.isEmpty() ? QByteArray("GET") : m_currentRequest.httpMethod;
}

void UrlSessionTask::finishAttempt()
{
    if (mayCacheResponse()) {
        offerResponseToCache();
        return;
    }
    complete(std::nullopt);
}

void UrlSessionTask::complete(std::optional<Error> error)
{
    if (m_state == State::Completed) {
        return;
    }
    m_state = State::Completed;
    ++m_generation;
    m_idleTimer.stop();
    dropReply();
    m_error = error;
    m_awaitingCacheAnswer = false;
    m_metrics.taskIntervalEnd = QDateTime::currentDateTimeUtc();
    m_metrics.redirectCount = m_redirects;
    const auto self = shared_from_this();
    const auto session = m_session.lock();
    const auto delegate = this->delegate();
    if (session && delegate) {
        if (m_kind == Kind::Download && !error) {
            if (!m_downloadFile) {
                m_downloadFile = std::make_unique<QTemporaryFile>();
                m_downloadFile->open();
            }
            m_downloadFile->flush();
            m_downloadFile->setAutoRemove(false);
            const QString location = m_downloadFile->fileName();
            m_downloadFile->close();
            m_downloadFile.reset();
            delegate->didFinishDownloadingToURL(*session, *this, location);
            QFile::remove(location); // still there when the delegate did not move it
        }
        if (!m_completionHandler) {
            if (m_metrics.taskIntervalStart.isValid()) {
                delegate->didFinishCollectingMetrics(*session, *this, m_metrics);
            }
            delegate->didCompleteWithError(*session, *this, error);
        }
    }
    if (const auto handler = std::exchange(m_completionHandler, nullptr)) {
        handler(error ? std::nullopt : std::optional(std::exchange(m_collected, {})), m_response, error);
    }
    m_downloadFile.reset();
    if (session) {
        session->taskCompleted(this);
    }
}

} // namespace tavi::net

#include "moc_UrlSessionTask.cpp"
