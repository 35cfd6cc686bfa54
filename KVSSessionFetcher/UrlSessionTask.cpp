#include "KVSSessionFetcher/UrlSessionTask.h"

#include "KVSSessionFetcher/HttpAuthorization.h"
#include "KVSSessionFetcher/UrlError.h"
#include "KVSSessionFetcher/UrlSession.h"
#include "platform/core/ReplyBody.h"

#include <QAuthenticator>
#include <QFile>
#include <QLocale>
#include <QNetworkCacheMetaData>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkDiskCache>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QTemporaryFile>
#include <QTimeZone>

#include <algorithm>
#include <chrono>

namespace tavi::net {

namespace {

bool isRedirectStatus(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

QString challengeRealm(const QByteArray &header)
{
    static const QRegularExpression realm(QStringLiteral(R"(realm\s*=\s*"([^"]*)\")"),
                                          QRegularExpression::CaseInsensitiveOption);
    const auto match = realm.match(QString::fromLatin1(header));
    return match.hasMatch() ? match.captured(1) : QString();
}

QString challengeMethod(const QByteArray &header)
{
    const QByteArray scheme = header.trimmed().split(' ').value(0).toLower();
    if (scheme == "basic") {
        return kAuthenticationMethodHTTPBasic;
    }
    if (scheme == "digest") {
        return kAuthenticationMethodHTTPDigest;
    }
    return kAuthenticationMethodDefault;
}

} // namespace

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

QNetworkRequest UrlSessionTask::buildRequest(const UrlSessionConfiguration &configuration)
{
    QNetworkRequest request(m_currentRequest.url);
    for (const auto &[name, value] : configuration.additionalHeaders) {
        if (!m_currentRequest.hasValue(name)) {
            request.setRawHeader(name, value);
        }
    }
    for (const auto &[name, value] : m_currentRequest.headers) {
        request.setRawHeader(name, value);
    }
    // Redirects, credentials and caching are this layer's business, not Qt's.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    // Qt answers a proxy only on an attempt that may carry credentials; the
    // server's challenges stay this layer's business all the same.
    request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute,
                         m_proxyCredentialForNextAttempt ? QNetworkRequest::Automatic : QNetworkRequest::Manual);
    if (const auto credential = std::exchange(m_credentialForNextAttempt, std::nullopt)) {
        // Sent with this attempt only; the request the delegate sees stays as it was.
        std::optional<QByteArray> value;
        if (m_credentialMethod == kAuthenticationMethodHTTPBasic) {
            value = HttpAuthorization::basic(*credential);
        } else if (m_credentialMethod == kAuthenticationMethodHTTPDigest) {
            const QByteArray uri =
                m_currentRequest.url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
            const QByteArray clientNonce = QByteArray::number(QRandomGenerator::system()->generate64(), 16);
            value = HttpAuthorization::digest(m_credentialChallenge, *credential, method(), uri.isEmpty() ? "/" : uri,
                                              clientNonce);
        }
        if (value) {
            request.setRawHeader("Authorization", *value);
        }
    }
    if (configuration.cookieStorage == nullptr) {
        request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
        request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    }
    if (m_currentRequest.url.scheme().compare(u"https", Qt::CaseInsensitive) == 0) {
        request.setSslConfiguration(configuration.sslConfiguration);
    }
    request.setPriority(m_priority > 0.75f   ? QNetworkRequest::HighPriority
                        : m_priority < 0.25f ? QNetworkRequest::LowPriority
                                             : QNetworkRequest::NormalPriority);
    return request;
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

void UrlSessionTask::onMetaData()
{
    if (m_attempt.metaSeen || !m_reply) {
        return;
    }
    m_attempt.metaSeen = true;
    m_attempt.responseFromCache = m_reply->attribute(QNetworkRequest::SourceIsFromCacheAttribute).toBool();
    UrlResponse response;
    response.url = m_reply->url();
    const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    response.isHttp = status.isValid();
    response.statusCode = status.toInt();
    response.headers = m_reply->rawHeaderPairs();
    response.httpVersion = m_reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool() ? "HTTP/2" : "HTTP/1.1";
    bool lengthOk = false;
    const qint64 length = m_reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&lengthOk);
    response.expectedContentLength = lengthOk ? length : -1;
    if (!m_metrics.transactionMetrics.isEmpty()) {
        auto &transaction = m_metrics.transactionMetrics.last();
        const QDateTime now = QDateTime::currentDateTimeUtc();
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

    if (response.isHttp && isRedirectStatus(response.statusCode) && response.value("Location")) {
        m_attempt.held = Held::Redirect;
        m_attempt.heldResponse = response;
        return;
    }
    if (response.isHttp && response.statusCode == 401 && response.value("WWW-Authenticate")) {
        m_attempt.held = Held::Authentication;
        m_attempt.heldResponse = response;
        return;
    }
    // Only Qt's proxy path says a proxy is asking: a 407 that a server sends
    // over a direct connection is that server's answer like any other. The
    // proxy's own refusal waits for the answer to its challenge.
    if (response.isHttp && response.statusCode == 407 && awaitsProxyCredentials()) {
        m_attempt.held = Held::ProxyRefusal;
        m_attempt.heldResponse = response;
        return;
    }
    m_proxyCredentialForNextAttempt.reset(); // the proxy let the request through
    deliverResponse(response);
}

void UrlSessionTask::deliverResponse(const UrlResponse &response)
{
    m_response = response;
    m_attempt.held = Held::None;
    m_attempt.awaitingDisposition = true;
    const auto delegate = this->delegate();
    const auto session = m_session.lock();
    if (!delegate || !session || m_completionHandler) {
        onDisposition(ResponseDisposition::Allow);
        return;
    }
    std::weak_ptr<UrlSessionTask> weak = weak_from_this();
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
    if (disposition == ResponseDisposition::BecomeDownload && m_kind == Kind::Data && !m_completionHandler) {
        // The same task goes on as the download: its body from here on goes to a file.
        m_kind = Kind::Download;
        const auto delegate = this->delegate();
        const auto session = m_session.lock();
        if (delegate && session) {
            delegate->didBecomeDownloadTask(*session, *this, *this);
        }
        if (m_state != State::Running) {
            return;
        }
    }
    // Becoming a stream is not offered: the body keeps coming as data.
    m_attempt.dispositionAllowed = true;
    if (!m_attempt.heldBytes.isEmpty()) {
        deliverData(std::exchange(m_attempt.heldBytes, {}));
    }
    if (m_attempt.replyFinished && m_state == State::Running) {
        finishAttempt();
    }
}

void UrlSessionTask::onReadyRead()
{
    if (!m_reply) {
        return;
    }
    restartIdleTimer();
    if (!m_attempt.metaSeen) {
        onMetaData();
    }
    const QByteArray bytes = m_reply->readAll();
    if (bytes.isEmpty()) {
        return;
    }
    if (m_attempt.held != Held::None || !m_attempt.dispositionAllowed) {
        m_attempt.heldBytes += bytes;
    } else {
        deliverData(bytes);
    }
}

void UrlSessionTask::deliverData(const QByteArray &bytes)
{
    m_bytesReceived += bytes.size();
    if (!m_metrics.transactionMetrics.isEmpty()) {
        m_metrics.transactionMetrics.last().countOfResponseBodyBytesReceived += bytes.size();
    }
    const auto delegate = this->delegate();
    const auto session = m_session.lock();
    if (m_kind == Kind::Download) {
        if (!m_downloadFile) {
            m_downloadFile = std::make_unique<QTemporaryFile>();
            if (!m_downloadFile->open()) {
                complete(urlError(kUrlErrorCannotCreateFile, m_currentRequest.url, m_downloadFile->errorString()));
                return;
            }
        }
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
        if (session->networkAccessManager()->cache() && m_kind == Kind::Data && !m_attempt.responseFromCache) {
            m_attempt.cacheBody += bytes; // what the cache is offered at the end
        }
        delegate->didReceiveData(*session, *this, bytes);
    }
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

void UrlSessionTask::onSslErrors(const QList<QSslError> &errors)
{
    const auto delegate = this->delegate();
    const auto session = m_session.lock();
    if (!m_reply || !delegate || !session) {
        return;
    }
    const bool acceptedBefore = std::all_of(errors.begin(), errors.end(),
                                            [this](const QSslError &e) { return m_ignoredSslErrors.contains(e); });
    if (acceptedBefore) {
        return; // Qt reports them even when told to ignore them
    }
    ServerTrust trust{m_reply->sslConfiguration().peerCertificateChain(), m_currentRequest.url.host(), errors};
    AuthenticationChallenge challenge;
    challenge.protectionSpace = ProtectionSpace{m_currentRequest.url.host(),      m_currentRequest.url.port(443),
                                                QStringLiteral("https"),          {},
                                                kAuthenticationMethodServerTrust, false};
    challenge.serverTrust = trust;
    m_attempt.trust = Trust::Pending;
    // Qt needs its answer inside this slot; a later answer re-sends the request
    // with these errors accepted from the start.
    auto inSlot = std::make_shared<bool>(true);
    std::weak_ptr<UrlSessionTask> weak = weak_from_this();
    const quint64 generation = m_generation;
    delegate->didReceiveChallenge(
        *session, *this, challenge,
        [weak, generation, inSlot, errors](ChallengeDisposition disposition, std::optional<UrlCredential>) {
            const auto task = weak.lock();
            if (!task || task->m_generation != generation || task->m_attempt.trust != Trust::Pending) {
                return;
            }
            switch (disposition) {
            case ChallengeDisposition::UseCredential:
                task->m_attempt.trust = Trust::Accepted;
                if (*inSlot && task->m_reply) {
                    task->m_reply->ignoreSslErrors();
                    return;
                }
                task->m_ignoredSslErrors = errors;
                break;
            case ChallengeDisposition::CancelAuthenticationChallenge: task->m_attempt.trust = Trust::Cancelled; break;
            default: task->m_attempt.trust = Trust::Refused; break;
            }
            if (!*inSlot) {
                task->m_attempt.trustAnsweredLate = true;
                if (task->m_attempt.replyFinished) {
                    task->onFinished();
                }
            }
        });
    *inSlot = false;
}

void UrlSessionTask::onFinished()
{
    if (m_state != State::Running) {
        return;
    }
    if (m_reply && !m_attempt.replyFinished) {
        m_idleTimer.stop();
        if (!m_attempt.metaSeen && m_reply->error() == QNetworkReply::NoError) {
            onMetaData();
        }
        if (m_reply->bytesAvailable() > 0) {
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
    if (m_proxyCredentialForNextAttempt && m_reply &&
        m_reply->error() == QNetworkReply::ProxyAuthenticationRequiredError &&
        m_proxyAuthenticationAnswers <= kMaximumProxyAuthenticationAttempts) {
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

bool UrlSessionTask::awaitsProxyCredentials() const
{
    return m_attempt.proxyChallengePending || m_attempt.proxyChallengeCancelled || m_proxyCredentialForNextAttempt;
}

void UrlSessionTask::raiseProxyChallenge(const QNetworkProxy &proxy, QAuthenticator *authenticator)
{
    if (const auto credential = std::exchange(m_proxyCredentialForNextAttempt, std::nullopt)) {
        authenticator->setUser(credential->user); // the answer given to this attempt's predecessor
        authenticator->setPassword(credential->password);
        return;
    }
    const auto delegate = this->delegate();
    const auto session = m_session.lock();
    if (!delegate || !session || m_state != State::Running) {
        return; // unanswered: Qt ends the request with the proxy's refusal
    }
    AuthenticationChallenge challenge;
    challenge.protectionSpace =
        ProtectionSpace{proxy.hostName(),
                        proxy.port(),
                        proxy.type() == QNetworkProxy::Socks5Proxy ? QStringLiteral("socks5") : QStringLiteral("http"),
                        authenticator->realm(),
                        kAuthenticationMethodDefault,
                        true};
    challenge.previousFailureCount = m_proxyAuthenticationAnswers;
    m_attempt.proxyChallengePending = true;
    auto inSlot = std::make_shared<bool>(true);
    std::weak_ptr<UrlSessionTask> weak = weak_from_this();
    const quint64 generation = m_generation;
    delegate->didReceiveChallenge(
        *session, *this, challenge,
        [weak, generation, inSlot, authenticator](ChallengeDisposition disposition,
                                                  std::optional<UrlCredential> credential) {
            const auto task = weak.lock();
            if (!task || task->m_generation != generation || !task->m_attempt.proxyChallengePending) {
                return;
            }
            task->m_attempt.proxyChallengePending = false;
            if (disposition == ChallengeDisposition::UseCredential && credential && !credential->trustsServer) {
                ++task->m_proxyAuthenticationAnswers;
                // Qt sends it only on an attempt that may carry credentials, which
                // this one may not be: it is kept for the attempt that re-sends.
                task->m_proxyCredentialForNextAttempt = credential;
                if (*inSlot) {
                    authenticator->setUser(credential->user);
                    authenticator->setPassword(credential->password);
                    return;
                }
            } else if (disposition == ChallengeDisposition::CancelAuthenticationChallenge) {
                task->m_attempt.proxyChallengeCancelled = true; // Qt ends the request unanswered
            }
            if (!*inSlot && task->m_attempt.replyFinished) {
                task->onFinished();
            }
        });
    *inSlot = false;
}

void UrlSessionTask::handleRedirect()
{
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
    m_response = redirectResponse;
    const auto delegate = this->delegate();
    const auto session = m_session.lock();
    const auto follow = [this](std::optional<UrlRequest> request) {
        if (request) {
            ++m_redirects;
            m_currentRequest = *std::move(request);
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
            if (task && task->m_generation == generation && task->m_state == State::Running) {
                follow(std::move(request));
            }
        });
}

void UrlSessionTask::raiseAuthenticationChallenge()
{
    const UrlResponse response = m_attempt.heldResponse;
    const QByteArray header = *response.value("WWW-Authenticate");
    AuthenticationChallenge challenge;
    challenge.protectionSpace =
        ProtectionSpace{m_currentRequest.url.host(),
                        m_currentRequest.url.port(m_currentRequest.url.scheme() == u"https" ? 443 : 80),
                        m_currentRequest.url.scheme().toLower(),
                        challengeRealm(header),
                        challengeMethod(header),
                        false};
    challenge.previousFailureCount = m_authenticationFailures;
    challenge.failureResponse = response;
    const auto delegate = this->delegate();
    const auto session = m_session.lock();
    const auto answer = [this, response](ChallengeDisposition disposition, std::optional<UrlCredential> credential) {
        if (disposition == ChallengeDisposition::UseCredential && credential && !credential->trustsServer) {
            ++m_authenticationFailures;
            m_credentialForNextAttempt = credential;
            m_credentialChallenge = *response.value("WWW-Authenticate");
            m_credentialMethod = challengeMethod(m_credentialChallenge);
            startAttempt();
        } else if (disposition == ChallengeDisposition::CancelAuthenticationChallenge) {
            complete(urlError(kUrlErrorCancelled, m_currentRequest.url, QStringLiteral("cancelled")));
        } else {
            // No credential: the refusal is the answer, body and all.
            deliverResponse(response);
        }
    };
    if (!delegate || !session) {
        answer(ChallengeDisposition::PerformDefaultHandling, std::nullopt);
        return;
    }
    std::weak_ptr<UrlSessionTask> weak = weak_from_this();
    const quint64 generation = m_generation;
    delegate->didReceiveChallenge(
        *session, *this, challenge,
        [weak, generation, answer](ChallengeDisposition disposition, std::optional<UrlCredential> credential) {
            const auto task = weak.lock();
            if (task && task->m_generation == generation && task->m_state == State::Running &&
                task->m_attempt.held == Held::Authentication) {
                answer(disposition, std::move(credential));
            }
        });
}

void UrlSessionTask::finishAttempt()
{
    if (mayCacheResponse()) {
        offerResponseToCache();
        return;
    }
    complete(std::nullopt);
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

bool UrlSessionTask::mayCacheResponse() const
{
    const auto session = m_session.lock();
    // An answer given to someone who said who they are is never kept: the cache
    // is keyed by URL alone and would hand it to the next fetch of that URL.
    if (!session || !session->networkAccessManager()->cache() || m_kind != Kind::Data || m_completionHandler ||
        m_attempt.responseFromCache || m_attempt.authorized || method() != "GET" || !m_response ||
        m_response->statusCode != 200) {
        return false;
    }
    const QByteArray asked = m_currentRequest.value("Cache-Control").value_or(QByteArray()).toLower();
    const QByteArray answered = m_response->value("Cache-Control").value_or(QByteArray()).toLower();
    return !asked.contains("no-store") && !answered.contains("no-store") && !answered.contains("private");
}

void UrlSessionTask::offerResponseToCache()
{
    const CachedUrlResponse proposed{*m_response, std::exchange(m_attempt.cacheBody, {})};
    const auto delegate = this->delegate();
    const auto session = m_session.lock();
    if (!delegate || !session) {
        storeInCache(proposed);
        complete(std::nullopt);
        return;
    }
    m_awaitingCacheAnswer = true;
    std::weak_ptr<UrlSessionTask> weak = weak_from_this();
    const quint64 generation = m_generation;
    delegate->willCacheResponse(*session, *this, proposed, [weak, generation](std::optional<CachedUrlResponse> chosen) {
        const auto task = weak.lock();
        if (!task || task->m_generation != generation || !task->m_awaitingCacheAnswer ||
            task->m_state != State::Running) {
            return;
        }
        task->m_awaitingCacheAnswer = false;
        if (chosen) {
            task->storeInCache(*chosen);
        }
        task->complete(std::nullopt);
    });
}

void UrlSessionTask::storeInCache(const CachedUrlResponse &cached)
{
    const auto session = m_session.lock();
    QAbstractNetworkCache *cache = session ? session->networkAccessManager()->cache() : nullptr;
    if (!cache) {
        return;
    }
    const auto httpDate = [](const std::optional<QByteArray> &value) {
        QDateTime date = value ? QLocale::c().toDateTime(QString::fromLatin1(value->trimmed()),
                                                         QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"))
                               : QDateTime();
        date.setTimeZone(QTimeZone::utc());
        return date;
    };
    QNetworkCacheMetaData metaData;
    metaData.setUrl(cached.response.url.isValid() ? cached.response.url : m_currentRequest.url);
    metaData.setRawHeaders(cached.response.headers);
    metaData.setAttributes({{QNetworkRequest::HttpStatusCodeAttribute, cached.response.statusCode}});
    metaData.setLastModified(httpDate(cached.response.value("Last-Modified")));
    static const QRegularExpression maxAge(QStringLiteral(R"(max-age\s*=\s*(\d+))"),
                                           QRegularExpression::CaseInsensitiveOption);
    const auto match = maxAge.match(QString::fromLatin1(cached.response.value("Cache-Control").value_or(QByteArray())));
    if (match.hasMatch()) {
        metaData.setExpirationDate(QDateTime::currentDateTimeUtc().addSecs(match.captured(1).toLongLong()));
    } else {
        metaData.setExpirationDate(httpDate(cached.response.value("Expires")));
    }
    metaData.setSaveToDisk(true);
    if (QIODevice *device = cache->prepare(metaData)) {
        device->write(cached.data);
        cache->insert(device);
    }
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
