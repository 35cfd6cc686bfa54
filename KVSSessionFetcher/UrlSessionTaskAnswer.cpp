/*
 * Reads one attempt's answer and settles it. onMetaData turns the reply's headers into a
 * UrlResponse and either holds it (a redirect, a server's 401 challenge, or a 407 from the proxy
 * this attempt was asked by) or hands it to deliverResponse, which waits for the delegate's
 * disposition. onReadyRead keeps body bytes in the attempt until that disposition allows them;
 * deliverData then sends them to a temporary file, the completion handler's buffer or the
 * delegate. onFinished runs when the reply ends and decides in a fixed order: pending trust or
 * proxy answers, re-sends, network errors, short bodies, then the held case. Each delegate
 * callback here captures a weak pointer and the generation, so an answer for a dead task or a
 * superseded attempt does nothing.
 */
#include "KVSSessionFetcher/UrlSessionTask.h"

#include "KVSSessionFetcher/UrlError.h"
#include "KVSSessionFetcher/UrlSession.h"
#include "platform/core/ReplyBody.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTemporaryFile>

namespace tavi::net {

namespace {

// Only these statuses are followed; any other 3xx, such as 300 or 304, is delivered as an ordinary
// response.
bool isRedirectStatus(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

} // namespace

void UrlSessionTask::onMetaData()
{
    // onReadyRead and onFinished also call this, so the flag keeps it to one pass per attempt; a
    // second pass would classify and deliver the response again.
    if (m_attempt.metaSeen || !m_reply) {
        return;
    }
    m_attempt.metaSeen = true;
    // A cache hit is marked so that it is never offered back to the cache and is recorded in
    // metrics as a local-cache fetch.
    m_attempt.responseFromCache = m_reply->attribute(QNetworkRequest::SourceIsFromCacheAttribute).toBool();
    UrlResponse response;
    response.url = m_reply->url();
    const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // A reply with no status attribute is not HTTP, and isHttp false keeps it out of the redirect
    // and challenge checks below.
    response.isHttp = status.isValid();
    response.statusCode = status.toInt();
    response.headers = m_reply->rawHeaderPairs();
    response.httpVersion = m_reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool() ? "HTTP/2" : "HTTP/1.1";
    bool lengthOk = false;
    const qint64 length = m_reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&lengthOk);
    // A missing or unparsable Content-Length gives -1, which deliverData passes on to didWriteData
    // as the expected total.
    response.expectedContentLength = lengthOk ? length : -1;
    if (!m_metrics.transactionMetrics.isEmpty()) {
        auto &transaction = m_metrics.transactionMetrics.last();
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // requestEndDate keeps any value set earlier; only an unset one takes the time the headers
        // arrived.
        if (!transaction.requestEndDate) {
            transaction.requestEndDate = now;
        }
        transaction.responseStartDate = now;
        transaction.response = response;
        transaction.networkProtocolName =
            response.httpVersion == "HTTP/2" ? QStringLiteral("h2") : QStringLiteral("http/1.1");
        transaction.resourceFetchType = m_attempt.responseFromCache
                                            ? UrlSessionTaskTransactionMetrics::ResourceFetchType::LocalCache
                                            : UrlSessionTaskTransactionMetrics::ResourceFetchType::NetworkLoad;
    }

    // Only Qt's proxy path says a proxy is asking: a 407 that a server sends
    // over a direct connection, or from beyond the proxy, is that server's
    // answer like any other. The proxy's own refusal waits for the answer to
    // its challenge.
    if (response.isHttp && response.statusCode == 407 && awaitsProxyCredentials()) {
        // onFinished decides later whether this 407 leads to a re-send with a credential or is
        // delivered as the answer.
        m_attempt.held = Held::ProxyRefusal;
        m_attempt.heldResponse = response;
        return;
    }
    // Anything else came from beyond the proxy: the password kept for it has
    // done its work, and is never offered to a proxy a redirect leads to.
    m_proxyCredentialForNextAttempt.reset();
    // A redirect status without Location cannot be followed: a 302 with no Location falls through
    // and is delivered as is.
    if (response.isHttp && isRedirectStatus(response.statusCode) && response.value("Location")) {
        m_attempt.held = Held::Redirect;
        m_attempt.heldResponse = response;
        return;
    }
    // A 401 without WWW-Authenticate names no scheme to answer, so it is delivered like any other
    // response.
    if (response.isHttp && response.statusCode == 401 && response.value("WWW-Authenticate")) {
        m_attempt.held = Held::Authentication;
        m_attempt.heldResponse = response;
        return;
    }
    deliverResponse(response);
}

void UrlSessionTask::deliverResponse(const UrlResponse &response)
{
    // Records the response and waits for the delegate's disposition. With no delegate or session,
    // or when a completion handler collects the body, the response is allowed at once.
    m_response = response;
    // Clearing held turns a held redirect, challenge or refusal into the final answer, so its body
    // is delivered once allowed.
    m_attempt.held = Held::None;
    // Set before the delegate is asked: the callback acts only while it stays true, and onFinished
    // leaves finishing to onDisposition meanwhile.
    m_attempt.awaitingDisposition = true;
    const auto delegate = this->delegate();
    const auto session = m_session.lock();
    if (!delegate || !session || m_completionHandler) {
        onDisposition(ResponseDisposition::Allow);
        return;
    }
    std::weak_ptr<UrlSessionTask> weak = weak_from_this();
    // A redirect or credential starts another attempt; an answer that arrives after the generation
    // has moved on is ignored.
    const quint64 generation = m_generation;
    delegate->didReceiveResponse(*session, *this, response, [weak, generation](ResponseDisposition disposition) {
        const auto task = weak.lock();
        if (task && task->m_generation == generation && task->m_attempt.awaitingDisposition) {
            task->onDisposition(disposition);
        }
    });
}

void UrlSessionTask::onDisposition(ResponseDisposition disposition)
{
    m_attempt.awaitingDisposition = false;
    if (disposition == ResponseDisposition::Cancel) {
        cancel();
        return;
    }
    // Only a data task without a completion handler can become a download; for any other task the
    // answer is treated as Allow.
    if (disposition == ResponseDisposition::BecomeDownload && m_kind == Kind::Data && !m_completionHandler) {
        // The same task goes on as the download: its body from here on goes to a file.
        m_kind = Kind::Download;
        const auto delegate = this->delegate();
        const auto session = m_session.lock();
        if (delegate && session) {
            delegate->didBecomeDownloadTask(*session, *this, *this);
        }
        // didBecomeDownloadTask may cancel the task; a task that is no longer running gets no held
        // bytes and no finish.
        if (m_state != State::Running) {
            return;
        }
    }
    // Becoming a stream is not offered: the body keeps coming as data.
    m_attempt.dispositionAllowed = true;
    // Bytes that arrived while waiting go out in one call before any later ones, so the body stays
    // in order.
    if (!m_attempt.heldBytes.isEmpty()) {
        deliverData(std::exchange(m_attempt.heldBytes, {}));
    }
    // onFinished skipped finishing while the disposition was awaited, so a reply that has already
    // ended finishes here.
    if (m_attempt.replyFinished && m_state == State::Running) {
        finishAttempt();
    }
}

void UrlSessionTask::onReadyRead()
{
    if (!m_reply) {
        return;
    }
    // Any arriving data restarts the idle timer, even data that is only held.
    restartIdleTimer();
    if (!m_attempt.metaSeen) {
        onMetaData();
    }
    const QByteArray bytes = m_reply->readAll();
    if (bytes.isEmpty()) {
        return;
    }
    // Bytes are held while a held response awaits its decision or the disposition is not yet
    // given; a redirect's body is thus kept in case the redirect is not followed.
    if (m_attempt.held != Held::None || !m_attempt.dispositionAllowed) {
        m_attempt.heldBytes += bytes;
    } else {
        deliverData(bytes);
    }
}

void UrlSessionTask::deliverData(const QByteArray &bytes)
{
    // Counts every delivered byte whatever its destination: file, handler buffer or delegate.
    m_bytesReceived += bytes.size();
    if (!m_metrics.transactionMetrics.isEmpty()) {
        m_metrics.transactionMetrics.last().countOfResponseBodyBytesReceived += bytes.size();
    }
    const auto delegate = this->delegate();
    const auto session = m_session.lock();
    if (m_kind == Kind::Download) {
        if (!m_downloadFile) {
            // The file is made on the first bytes, so a download whose body is empty creates none
            // here.
            m_downloadFile = std::make_unique<QTemporaryFile>();
            if (!m_downloadFile->open()) {
                complete(urlError(kUrlErrorCannotCreateFile, m_currentRequest.url, m_downloadFile->errorString()));
                return;
            }
        }
        // A short write counts as a failure; complete ends the task and later bytes are not
        // written.
        if (m_downloadFile->write(bytes) != bytes.size()) {
            complete(urlError(kUrlErrorCannotCreateFile, m_currentRequest.url, m_downloadFile->errorString()));
            return;
        }
        if (delegate && session) {
            const qint64 expected = m_response ? m_response->expectedContentLength : -1;
            delegate->didWriteData(*session, *this, bytes.size(), m_bytesReceived, expected);
        }
    } else if (m_completionHandler) {
        m_collected += bytes;
    } else if (delegate && session) {
        // A copy is kept only when the delegate receives the data and the session's manager has a
        // cache; downloads and handler-collected bodies are never copied.
        if (session->networkAccessManager()->cache() && m_kind == Kind::Data && !m_attempt.responseFromCache) {
            m_attempt.cacheBody += bytes; // what the cache is offered at the end
        }
        delegate->didReceiveData(*session, *this, bytes);
    }
}

void UrlSessionTask::onFinished()
{
    // Runs when the reply ends and again when a late trust or proxy answer arrives; only the first
    // pass drains the reply and marks it finished.
    if (m_state != State::Running) {
        return;
    }
    if (m_reply && !m_attempt.replyFinished) {
        m_idleTimer.stop();
        // Headers are read here only for a reply without error, so a failed connection is not
        // turned into a response.
        if (!m_attempt.metaSeen && m_reply->error() == QNetworkReply::NoError) {
            onMetaData();
        }
        if (m_reply->bytesAvailable() > 0) {
            // Reading leftover bytes can run delegate callbacks that end the task, hence the state
            // check below.
            onReadyRead();
        }
        m_attempt.replyFinished = true;
        if (!m_metrics.transactionMetrics.isEmpty()) {
            m_metrics.transactionMetrics.last().responseEndDate = QDateTime::currentDateTimeUtc();
        }
        if (m_state != State::Running) {
            return;
        }
    }
    // An accepted trust answered after Qt gave up re-sends the request with the accepted errors
    // kept in m_ignoredSslErrors; a refused one falls through to the error mapping, which is told
    // of the refusal.
    switch (m_attempt.trust) {
    case Trust::Pending: return; // the challenge's answer carries on
    case Trust::Cancelled:
        complete(urlError(kUrlErrorCancelled, m_currentRequest.url, QStringLiteral("cancelled")));
        return;
    case Trust::Accepted:
        if (m_attempt.trustAnsweredLate) {
            startAttempt();
            return;
        }
        break;
    default: break;
    }
    if (m_attempt.proxyChallengePending) {
        return; // the proxy challenge's answer carries on
    }
    if (m_attempt.proxyChallengeCancelled) {
        complete(urlError(kUrlErrorCancelled, m_currentRequest.url, QStringLiteral("cancelled")));
        return;
    }
    // Re-sent only for this attempt's own question from the proxy, answered
    // too late for Qt, and only a few times whatever the proxy says.
    if (m_attempt.proxyAsked && m_proxyCredentialForNextAttempt && m_reply &&
        m_reply->error() == QNetworkReply::ProxyAuthenticationRequiredError &&
        m_proxyResends < kMaximumProxyAuthenticationAttempts) {
        // The count spans attempts: with kMaximumProxyAuthenticationAttempts at 3, a proxy that
        // keeps refusing gets three re-sends, then its reply is judged like any other.
        ++m_proxyResends;
        startAttempt();
        return;
    }
    if (m_reply) {
        const bool hasStatus = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
        const Error error = mapNetworkError(m_reply->error(), hasStatus, m_attempt.trust == Trust::Refused,
                                            m_currentRequest.url, m_reply->errorString());
        if (!error.isNull()) {
            complete(error);
            return;
        }
        // A redirect's or a challenge's own body is not read.
        if (m_attempt.held == Held::None &&
            tavi::http::bodyEndedShort(*m_reply, m_bytesReceived + m_attempt.heldBytes.size())) {
            complete(
                urlError(kUrlErrorNetworkConnectionLost, m_currentRequest.url, tavi::http::bodyEndedShortMessage()));
            return;
        }
    }
    if (m_attempt.held == Held::Redirect) {
        handleRedirect();
    } else if (m_attempt.held == Held::Authentication) {
        raiseAuthenticationChallenge();
    } else if (m_attempt.held == Held::ProxyRefusal) {
        deliverResponse(m_attempt.heldResponse); // no credential for the proxy: its refusal is the answer
    } else if (!m_attempt.awaitingDisposition) {
        finishAttempt();
    }
}

void UrlSessionTask::handleRedirect()
{
    // m_redirects counts followed redirects, so with 16 already followed the 17th fails here.
    if (m_redirects >= kMaximumRedirects) {
        complete(
            urlError(kUrlErrorHTTPTooManyRedirects, m_currentRequest.url, QStringLiteral("too many HTTP redirects")));
        return;
    }
    const UrlResponse redirectResponse = m_attempt.heldResponse;
    const int status = redirectResponse.statusCode;
    UrlRequest proposed = m_currentRequest;
    proposed.url = m_currentRequest.url.resolved(QUrl::fromEncoded(*redirectResponse.value("Location")));
    if (!isSameOrigin(m_currentRequest.url, proposed.url)) {
        removeCredentialHeaders(proposed);
    }
    // For example a POST answered with 302 becomes a GET with no body, a PUT with 302 keeps its
    // method and body, and a HEAD with 303 stays a HEAD.
    const bool becomesGet = (status == 303 && proposed.httpMethod != "HEAD") ||
                            ((status == 301 || status == 302) && proposed.httpMethod == "POST");
    if (becomesGet) {
        proposed.httpMethod = "GET";
        proposed.httpBody.reset();
        proposed.setValue(std::nullopt, "Content-Type");
        proposed.setValue(std::nullopt, "Content-Length");
    } else {
        const bool carriesBody = (m_currentRequest.httpBody && !m_currentRequest.httpBody->isEmpty()) ||
                                 (m_kind == Kind::Upload && (m_streamed || (m_uploadData && !m_uploadData->isEmpty()) ||
                                                             !m_uploadFile.isEmpty()));
        if (carriesBody && !isSameOrigin(m_currentRequest.url, proposed.url)) {
            // What the caller meant for one server never goes to another.
            complete(urlError(kUrlErrorRedirectNotFollowed, m_currentRequest.url,
                              QStringLiteral("A redirect to another server would have resent the request body.")));
            return;
        }
    }
    // The task's response is the redirect while the delegate decides.
    m_response = redirectResponse;
    const auto delegate = this->delegate();
    const auto session = m_session.lock();
    const auto follow = [this](std::optional<UrlRequest> request) {
        if (request) {
            ++m_redirects;
            m_currentRequest = *std::move(request);
            // An upload turned into a GET drops its body sources, so the next attempt sends none.
            if (m_kind == Kind::Upload && m_currentRequest.httpMethod == "GET") {
                m_uploadData.reset();
                m_uploadFile.clear();
                m_streamed = false;
            }
            startAttempt();
        } else {
            // Not followed: the redirect itself is the answer, with its body.
            deliverResponse(m_attempt.heldResponse);
        }
    };
    if (!delegate || !session) {
        follow(proposed);
        return;
    }
    std::weak_ptr<UrlSessionTask> weak = weak_from_this();
    const quint64 generation = m_generation;
    delegate->willPerformHTTPRedirection(
        *session, *this, redirectResponse, proposed, [weak, generation, follow](std::optional<UrlRequest> request) {
            const auto task = weak.lock();
            // A task cancelled while the delegate decided is not restarted by a late answer.
            if (task && task->m_generation == generation && task->m_state == State::Running) {
                follow(std::move(request));
            }
        });
}

} // namespace tavi::net
