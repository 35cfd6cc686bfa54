#include "KVSSessionFetcher/UrlSessionTask.h"

#include "KVSSessionFetcher/UrlError.h"
#include "KVSSessionFetcher/UrlSession.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace tavi::net {

void UrlSessionTask::startAttempt()
{
    dropReply();
    const auto session = m_session.lock();
    if (!session) {
        complete(urlError(kUrlErrorCancelled, m_currentRequest.url));
        return;
    }
    ++m_generation;
    m_attempt = Attempt();
    if (m_streamed && !m_bodyStream) {
        requestBodyStream();
        return;
    }
    UrlSessionTaskTransactionMetrics transaction;
    transaction.request = m_currentRequest;
    transaction.fetchStartDate = QDateTime::currentDateTimeUtc();
    transaction.requestStartDate = transaction.fetchStartDate;
    m_metrics.transactionMetrics.append(transaction);

    const UrlSessionConfiguration &configuration = session->configuration();
    const QNetworkRequest request = buildRequest(configuration);
    QNetworkAccessManager *manager = session->networkAccessManager();
    m_attempt.authorized =
        request.hasRawHeader("Authorization") || request.hasRawHeader("Cookie") ||
        (configuration.cookieStorage && !manager->cookieJar()->cookiesForUrl(request.url()).isEmpty());
    send(*manager, request);
}

void UrlSessionTask::send(QNetworkAccessManager &manager, const QNetworkRequest &request)
{
    const QByteArray method = this->method();
    QNetworkReply *reply = nullptr;
    if (m_kind == Kind::Upload && m_streamed) {
        m_attemptBodyStream = std::exchange(m_bodyStream, nullptr);
        m_bytesExpectedToSend = m_attemptBodyStream->isSequential() ? -1 : m_attemptBodyStream->size();
        reply = manager.sendCustomRequest(request, method, m_attemptBodyStream.get());
    } else if (m_kind == Kind::Upload && !m_uploadFile.isEmpty()) {
        auto *file = new QFile(m_uploadFile);
        if (!file->open(QIODevice::ReadOnly)) {
            delete file;
            complete(Error(kNSCocoaErrorDomain, kFileReadNoSuchFileError,
                           {{Error::localizedDescriptionKey, QStringLiteral("The upload body cannot be read.")}}));
            return;
        }
        m_bytesExpectedToSend = file->size();
        reply = manager.sendCustomRequest(request, method, file);
        file->setParent(reply);
    } else {
        const std::optional<QByteArray> body = m_kind == Kind::Upload ? m_uploadData : m_currentRequest.httpBody;
        if (body) {
            reply = manager.sendCustomRequest(request, method, *body);
        } else if (method == "GET") {
            reply = manager.get(request);
        } else if (method == "HEAD") {
            reply = manager.head(request);
        } else {
            reply = manager.sendCustomRequest(request, method);
        }
    }
    m_reply = reply;
    if (!m_ignoredSslErrors.isEmpty()) {
        reply->ignoreSslErrors(m_ignoredSslErrors);
    }
    connect(reply, &QNetworkReply::metaDataChanged, this, &UrlSessionTask::onMetaData);
    connect(reply, &QNetworkReply::readyRead, this, &UrlSessionTask::onReadyRead);
    connect(reply, &QNetworkReply::finished, this, &UrlSessionTask::onFinished);
    connect(reply, &QNetworkReply::sslErrors, this, &UrlSessionTask::onSslErrors);
    connect(reply, &QNetworkReply::uploadProgress, this, &UrlSessionTask::onUploadProgress);
    connect(reply, &QNetworkReply::downloadProgress, this, [this] { restartIdleTimer(); });
    restartIdleTimer();
}

void UrlSessionTask::requestBodyStream()
{
    const auto delegate = this->delegate();
    const auto session = m_session.lock();
    if (!delegate || !session) {
        complete(urlError(kUrlErrorRequestBodyStreamExhausted, m_currentRequest.url));
        return;
    }
    std::weak_ptr<UrlSessionTask> weak = weak_from_this();
    const quint64 generation = m_generation;
    delegate->needNewBodyStream(*session, *this, [weak, generation](std::shared_ptr<QIODevice> device) {
        const auto task = weak.lock();
        if (!task || task->m_generation != generation || task->m_state != State::Running) {
            return;
        }
        if (!device || (!device->isOpen() && !device->open(QIODevice::ReadOnly)) || !device->isReadable()) {
            task->complete(urlError(kUrlErrorRequestBodyStreamExhausted, task->m_currentRequest.url,
                                    QStringLiteral("No body stream was given for the upload.")));
            return;
        }
        task->m_bodyStream = std::move(device);
        task->startAttempt();
    });
}

void UrlSessionTask::onUploadProgress(qint64 sent, qint64 total)
{
    restartIdleTimer();
    const qint64 delta = sent - m_bytesSent;
    if (delta <= 0) {
        return;
    }
    m_bytesSent = sent;
    if (total > 0) {
        m_bytesExpectedToSend = total;
    }
    if (!m_metrics.transactionMetrics.isEmpty()) {
        auto &transaction = m_metrics.transactionMetrics.last();
        transaction.countOfRequestBodyBytesSent = sent;
        if (total > 0 && sent >= total) {
            transaction.requestEndDate = QDateTime::currentDateTimeUtc();
        }
    }
    const auto delegate = this->delegate();
    const auto session = m_session.lock();
    if (delegate && session) {
        delegate->didSendBodyData(*session, *this, delta, m_bytesSent, m_bytesExpectedToSend);
    }
}

} // namespace tavi::net
