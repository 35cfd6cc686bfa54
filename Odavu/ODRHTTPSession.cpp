#include "Odavu/ODRHTTPSession.h"

#include "Odavu/ODRErrorUtilities.h"
#include "Odavu/ODRURLSessionProvider.h"

#include <QCoreApplication>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>

void ODRURLRequest::setHeader(const QByteArray &name, const QByteArray &value)
{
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
    : QObject(parent), m_manager(this), m_ssl(QSslConfiguration::defaultConfiguration())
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
        QMetaObject::invokeMethod(
            this, [this, request, completion = std::move(completion)] { dataTask(request, completion); },
            Qt::QueuedConnection);
        return;
    }
    QNetworkRequest networkRequest(request.url);
    networkRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                                request.followsRedirects ? QNetworkRequest::NoLessSafeRedirectPolicy
                                                         : QNetworkRequest::ManualRedirectPolicy);
    networkRequest.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    networkRequest.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    networkRequest.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    networkRequest.setSslConfiguration(m_ssl);
    for (const auto &[name, value] : request.headers)
        networkRequest.setRawHeader(name, value);

    QNetworkReply *reply = m_manager.sendCustomRequest(networkRequest, request.method, request.body);
    connect(reply, &QNetworkReply::finished, this, [reply, completion = std::move(completion)] {
        reply->deleteLater();
        ODRHTTPResult result;
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (status.isValid()) {
            result.statusCode = status.toInt();
            result.data = reply->readAll();
        } else {
            result.transportError = tavi::Error(transportErrorDomain, reply->error(),
                                                {{tavi::Error::localizedDescriptionKey, reply->errorString()}});
        }
        completion(result);
    });
}

namespace {
std::shared_ptr<ODRHTTPSession> &sharedSession()
{
    static std::shared_ptr<ODRHTTPSession> session;
    // The network manager must go before the application object does, not at exit.
    static const bool released = [] {
        qAddPostRoutine([] { sharedSession().reset(); });
        return true;
    }();
    Q_UNUSED(released);
    return session;
}
} // namespace

std::shared_ptr<ODRHTTPSession> ODRURLSessionProvider::session()
{
    auto &session = sharedSession();
    if (!session)
        session = std::make_shared<ODRHTTPSession>();
    return session;
}

void ODRURLSessionProvider::setSession(std::shared_ptr<ODRHTTPSession> session)
{
    if (!session)
        ODRErrorUtilities::raiseException(QStringLiteral("ODRURLSessionProvider"),
                                          QStringLiteral("Parameter: |session| must be non-nil."));
    sharedSession() = std::move(session);
}
