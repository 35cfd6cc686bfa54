/*
 * Runs the HTTP exchanges of the OAuth requests on a shared ODRHTTPSession. dataTask moves itself
 * onto the session's thread and sends the request with redirects, caching and cookies under its
 * own control. It caps the reply size and maps the finished reply to either a transport error or a
 * status with its body. ODRURLSessionProvider creates the shared session lazily under a mutex and
 * moves it to the application's thread. A post routine, registered once, drops it when the
 * application object is destroyed.
 */
#include "Odavu/ODRHTTPSession.h"

#include "Odavu/ODRErrorUtilities.h"
#include "Odavu/ODRURLSessionProvider.h"
#include "platform/core/ReplyBody.h"

#include <QCoreApplication>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>

#include <mutex>

void ODRURLRequest::setHeader(const QByteArray &name, const QByteArray &value)
{
    // The first header whose name matches in any case is replaced, so content-type overwrites
    // Content-Type; otherwise the header is appended.
    for (auto &header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0) {
            header.second = value;
            return;
        }
    }
    headers.append({name, value});
}

QByteArray ODRURLRequest::header(const QByteArray &name) const
{
    for (const auto &header : headers)
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return header.second;
    // An empty result cannot tell an absent header from an empty one; hasHeader can.
    return {};
}

bool ODRURLRequest::hasHeader(const QByteArray &name) const
{
    for (const auto &header : headers)
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

ODRHTTPSession::ODRHTTPSession(QObject *parent)
    : QObject(parent),
      m_manager(this),
      m_ssl(QSslConfiguration::defaultConfiguration())
{
    m_manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

void ODRHTTPSession::addCaCertificates(const QList<QSslCertificate> &certificates)
{
    m_ssl.addCaCertificates(certificates);
}

void ODRHTTPSession::dataTask(const ODRURLRequest &request, std::function<void(const ODRHTTPResult &)> completion)
{
    // The network manager belongs to the session's thread; a fresh-token action may
    // ask for a refresh from any other.
    if (QThread::currentThread() != thread()) {
        // Request and completion are copied into the queued call, which re-enters dataTask later
        // on the session's thread.
        QMetaObject::invokeMethod(
            this, [this, request, completion = std::move(completion)] { dataTask(request, completion); },
            Qt::QueuedConnection);
        return;
    }
    QNetworkRequest networkRequest(request.url);
    // NoLessSafeRedirectPolicy follows redirects except from HTTPS to HTTP.
    networkRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                                request.followsRedirects ? QNetworkRequest::NoLessSafeRedirectPolicy
                                                         : QNetworkRequest::ManualRedirectPolicy);
    networkRequest.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    // With both cookie controls manual, the cookie jar is neither read nor written for this
    // request.
    networkRequest.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    networkRequest.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    networkRequest.setSslConfiguration(m_ssl);
    networkRequest.setTransferTimeout(int(m_transferTimeout.count()));
    for (const auto &[name, value] : request.headers)
        networkRequest.setRawHeader(name, value);

    QNetworkReply *reply = m_manager.sendCustomRequest(networkRequest, request.method, request.body);
    tavi::http::giveUpAfter(reply, m_requestDeadline);
    const qint64 maximum = m_maximumReplySize;
    // Shared by both handlers so finished can tell the size cap's own abort from any other cancel.
    auto tooLarge = std::make_shared<bool>(false);
    connect(reply, &QNetworkReply::downloadProgress, this, [reply, maximum, tooLarge](qint64 received, qint64 total) {
        // total is -1 when the length is unknown, so then only the received bytes trigger the
        // abort. With a 1 MiB cap, a declared 2 MiB body aborts at the first progress report.
        if (*tooLarge || (received <= maximum && total <= maximum))
            return;
        *tooLarge = true;
        reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this, [reply, tooLarge, maximum, completion = std::move(completion)] {
        reply->deleteLater();
        ODRHTTPResult result;
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (*tooLarge) {
            result.transportError = tavi::Error(transportErrorDomain, kReplyTooLarge,
                                                {{tavi::Error::localizedDescriptionKey,
                                                  QStringLiteral("The answer is larger than %1 bytes").arg(maximum)}});
        } else if (reply->error() == QNetworkReply::OperationCanceledError) {
            // Nothing else here aborts a reply but the size cap: this is the transfer
            // time-out, which Qt reports as a cancel, or the request's deadline.
            result.transportError =
                tavi::Error(transportErrorDomain, QNetworkReply::TimeoutError,
                            {{tavi::Error::localizedDescriptionKey, QStringLiteral("The request timed out")}});
        } else if (status.isValid() && reply->error() != QNetworkReply::RemoteHostClosedError) {
            // Any HTTP status, 4xx and 5xx included, arrives here with its body. Only a reply
            // without a status, or one closed by the host, becomes a transport error below.
            QByteArray data = reply->readAll();
            // A reply that claims success but whose body is shorter than announced is reported as
            // a closed connection, not as data.
            if (reply->error() == QNetworkReply::NoError && tavi::http::bodyEndedShort(*reply, data.size())) {
                result.transportError =
                    tavi::Error(transportErrorDomain, QNetworkReply::RemoteHostClosedError,
                                {{tavi::Error::localizedDescriptionKey, tavi::http::bodyEndedShortMessage()}});
            } else {
                result.statusCode = status.toInt();
                result.data = std::move(data);
            }
        } else {
            // Qt's error code becomes the code under the transport domain.
            result.transportError = tavi::Error(transportErrorDomain, reply->error(),
                                                {{tavi::Error::localizedDescriptionKey, reply->errorString()}});
        }
        completion(result);
    });
}

namespace {
std::mutex g_sessionMutex;

std::shared_ptr<ODRHTTPSession> &sharedSession()
{
    static std::shared_ptr<ODRHTTPSession> session;
    return session;
}

// The network manager must go before the application object does, not at exit.
void releaseAtApplicationExit()
{
    static std::once_flag once;
    // call_once registers the post routine only once, though both session() and setSession() call
    // this.
    std::call_once(once, [] {
        qAddPostRoutine([] {
            std::shared_ptr<ODRHTTPSession> released;
            {
                std::lock_guard lock(g_sessionMutex);
                // Taken out under the lock; the session is destroyed when released leaves scope,
                // after the lock is freed.
                released = std::exchange(sharedSession(), nullptr);
            }
        });
    });
}
} // namespace

std::shared_ptr<ODRHTTPSession> ODRURLSessionProvider::session()
{
    std::lock_guard lock(g_sessionMutex);
    auto &session = sharedSession();
    if (!session) {
        // Whoever asks first, the session lives on the main thread: a worker without an
        // event loop (or one that ends) would leave every later request unsent.
        session = std::make_shared<ODRHTTPSession>();
        // The new session has no parent, which moveToThread requires. Without an application
        // object it stays on the calling thread.
        if (QCoreApplication *app = QCoreApplication::instance(); app && session->thread() != app->thread())
            session->moveToThread(app->thread());
        releaseAtApplicationExit();
    }
    return session;
}

void ODRURLSessionProvider::setSession(std::shared_ptr<ODRHTTPSession> session)
{
    // A null session raises before the lock is taken, leaving the shared session untouched.
    if (!session)
        ODRErrorUtilities::raiseException(QStringLiteral("ODRURLSessionProvider"),
                                          QStringLiteral("Parameter: |session| must be non-nil."));
    std::shared_ptr<ODRHTTPSession> previous;
    {
        std::lock_guard lock(g_sessionMutex);
        // The replaced session is released when previous leaves scope, after the lock is freed.
        previous = std::exchange(sharedSession(), std::move(session));
        releaseAtApplicationExit();
    }
}

#include "moc_ODRHTTPSession.cpp"
