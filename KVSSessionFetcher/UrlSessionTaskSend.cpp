/*
 * Starts each network attempt of a task. startAttempt records a new transaction in the metrics,
 * builds the request, picks the session's manager or a task-owned proxied one, and hands off to
 * send. send issues the Qt call that fits the body kind and wires the reply's signals back to the
 * task. A streamed upload without a stream first asks the delegate through requestBodyStream,
 * whose answer re-enters startAttempt. m_generation ties late asynchronous answers to the attempt
 * that asked; upload progress restarts the idle timer and updates the latest transaction and the
 * delegate.
 */
#include "KVSSessionFetcher/UrlSessionTask.h"

#include "KVSSessionFetcher/UrlError.h"
#include "KVSSessionFetcher/UrlSession.h"

#include <QAuthenticator>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <algorithm>

namespace tavi::net {

namespace {

// Whether Qt sends a request for `url` on `manager` through a proxy, asked the way
// Qt itself asks: the manager's factory, else its proxy, else the application's.
bool goesThroughProxy(const QNetworkAccessManager &manager, const QUrl &url)
{
    const QNetworkProxyQuery query(url);
    QList<QNetworkProxy> proxies;
    if (QNetworkProxyFactory *factory = manager.proxyFactory()) {
        proxies = factory->queryProxy(query);
    } else if (manager.proxy().type() != QNetworkProxy::DefaultProxy) {
        proxies = {manager.proxy()};
    } else {
        proxies = QNetworkProxyFactory::proxyForQuery(query);
    }
    // Only NoProxy or DefaultProxy entries count as a direct connection; a single real proxy entry
    // makes the request proxied.
    return std::any_of(proxies.cbegin(), proxies.cend(), [](const QNetworkProxy &proxy) {
        return proxy.type() != QNetworkProxy::NoProxy && proxy.type() != QNetworkProxy::DefaultProxy;
    });
}

} // namespace

void UrlSessionTask::startAttempt()
{
    dropReply();
    const auto session = m_session.lock();
    // Once the session is gone, the task completes as cancelled before any transaction is
    // recorded.
    if (!session) {
        complete(urlError(kUrlErrorCancelled, m_currentRequest.url));
        return;
    }
    // The generation is bumped before the stream check, so a body-stream answer requested by an
    // earlier attempt fails its generation test and is dropped.
    ++m_generation;
    m_attempt = Attempt();
    // A streamed task without a stream stops here and resumes when the delegate supplies one; its
    // transaction is recorded only then.
    if (m_streamed && !m_bodyStream) {
        requestBodyStream();
        return;
    }
    UrlSessionTaskTransactionMetrics transaction;
    transaction.request = m_currentRequest;
    transaction.fetchStartDate = QDateTime::currentDateTimeUtc();
    // Request start is stamped with the same moment as fetch start; nothing between them is
    // observed.
    transaction.requestStartDate = transaction.fetchStartDate;
    m_metrics.transactionMetrics.append(transaction);

    const UrlSessionConfiguration &configuration = session->configuration();
    QNetworkRequest request = buildRequest(configuration);
    QNetworkAccessManager *manager = session->networkAccessManager();
    const bool proxied = goesThroughProxy(*manager, request.url());
    // Proxied requests use a manager of this task's own, so proxy answers Qt keeps stay with this
    // task.
    if (proxied) {
        manager = proxiedManager(*session);
    }
    // Qt answers a proxy from what it keeps only on an attempt that may carry
    // credentials: those of this task's own manager, which keeps this task's
    // answers alone. The server's challenges stay this layer's business all
    // the same (nothing answers Qt's question for them).
    request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute,
                         proxied ? QNetworkRequest::Automatic : QNetworkRequest::Manual);
    // The attempt counts as authorized if it carries an Authorization or Cookie header. It also
    // counts when cookie storage exists and the chosen manager's jar holds cookies for the URL.
    m_attempt.authorized =
        request.hasRawHeader("Authorization") || request.hasRawHeader("Cookie") ||
        (configuration.cookieStorage && !manager->cookieJar()->cookiesForUrl(request.url()).isEmpty());
    send(*manager, request);
}

QNetworkAccessManager *UrlSessionTask::proxiedManager(const UrlSession &session)
{
    // Created on first need and reused by later attempts of this task; the challenge connection is
    // made once, together with it.
    if (!m_proxiedManager) {
        m_proxiedManager = session.createNetworkAccessManager(this);
        connect(m_proxiedManager, &QNetworkAccessManager::proxyAuthenticationRequired, this,
                [this](const QNetworkProxy &proxy, QAuthenticator *authenticator) {
                    if (proxy.type() == QNetworkProxy::NoProxy || proxy.type() == QNetworkProxy::DefaultProxy) {
                        return; // Qt asks for any 407, also one from a server beyond the proxy
                    }
                    // A challenge is raised only for a running task whose current reply has
                    // produced no headers yet; otherwise Qt's question goes unanswered.
                    if (m_state == State::Running && m_reply && !m_attempt.metaSeen) {
                        raiseProxyChallenge(proxy, authenticator);
                    }
                });
    }
    return m_proxiedManager;
}

void UrlSessionTask::send(QNetworkAccessManager &manager, const QNetworkRequest &request)
{
    const QByteArray method = this->method();
    QNetworkReply *reply = nullptr;
    if (m_kind == Kind::Upload && m_streamed) {
        // The stream is moved out, so each attempt consumes it once. A later streamed attempt
        // finds m_bodyStream empty and asks the delegate again.
        m_attemptBodyStream = std::exchange(m_bodyStream, nullptr);
        // A sequential device cannot report its size, so the expected byte count becomes -1,
        // meaning unknown.
        m_bytesExpectedToSend = m_attemptBodyStream->isSequential() ? -1 : m_attemptBodyStream->size();
        reply = manager.sendCustomRequest(request, method, m_attemptBodyStream.get());
    } else if (m_kind == Kind::Upload && !m_uploadFile.isEmpty()) {
        // The upload file is opened afresh for each attempt; if it cannot be opened, the task
        // completes with a file-read error and no reply exists.
        auto *file = new QFile(m_uploadFile);
        if (!file->open(QIODevice::ReadOnly)) {
            delete file;
            complete(Error(kNSCocoaErrorDomain, kFileReadNoSuchFileError,
                           {{Error::localizedDescriptionKey, QStringLiteral("The upload body cannot be read.")}}));
            return;
        }
        m_bytesExpectedToSend = file->size();
        reply = manager.sendCustomRequest(request, method, file);
        // Parenting the file to the reply lets Qt delete it along with the reply.
        file->setParent(reply);
    } else {
        // Uploads take their bytes from m_uploadData, other tasks from the request's body. GET and
        // HEAD use their dedicated calls only when no body is present.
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
    // SSL errors already accepted for this task are passed to each new reply up front.
    if (!m_ignoredSslErrors.isEmpty()) {
        reply->ignoreSslErrors(m_ignoredSslErrors);
    }
    connect(reply, &QNetworkReply::metaDataChanged, this, &UrlSessionTask::onMetaData);
    connect(reply, &QNetworkReply::readyRead, this, &UrlSessionTask::onReadyRead);
    connect(reply, &QNetworkReply::finished, this, &UrlSessionTask::onFinished);
    connect(reply, &QNetworkReply::sslErrors, this, &UrlSessionTask::onSslErrors);
    connect(reply, &QNetworkReply::uploadProgress, this, &UrlSessionTask::onUploadProgress);
    // Download progress counts only as activity for the idle timer; data itself arrives through
    // readyRead.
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
    // The callback holds a weak pointer and the generation, so it drops an answer that comes after
    // the task is destroyed, restarted or no longer running.
    delegate->needNewBodyStream(*session, *this, [weak, generation](std::shared_ptr<QIODevice> device) {
        const auto task = weak.lock();
        if (!task || task->m_generation != generation || task->m_state != State::Running) {
            return;
        }
        // A closed device is opened read-only first. A null, unopenable or unreadable device ends
        // the task with a body-stream-exhausted error.
        if (!device || (!device->isOpen() && !device->open(QIODevice::ReadOnly)) || !device->isReadable()) {
            task->complete(urlError(kUrlErrorRequestBodyStreamExhausted, task->m_currentRequest.url,
                                    QStringLiteral("No body stream was given for the upload.")));
            return;
        }
        task->m_bodyStream = std::move(device);
        // With m_bodyStream now set, startAttempt passes its stream check and sends the request.
        task->startAttempt();
    });
}

void UrlSessionTask::onUploadProgress(qint64 sent, qint64 total)
{
    restartIdleTimer();
    // Qt reports cumulative counts, so the delegate gets the difference: 100 then 250 gives 150. A
    // zero or negative difference is skipped.
    const qint64 delta = sent - m_bytesSent;
    if (delta <= 0) {
        return;
    }
    m_bytesSent = sent;
    // A total of 0 or -1 leaves the earlier expectation in place.
    if (total > 0) {
        m_bytesExpectedToSend = total;
    }
    if (!m_metrics.transactionMetrics.isEmpty()) {
        auto &transaction = m_metrics.transactionMetrics.last();
        transaction.countOfRequestBodyBytesSent = sent;
        // The request end is stamped only once the sent count reaches a known, positive total.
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
