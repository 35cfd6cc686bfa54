/*
 * Turns the HTTP server into a password-checking proxy: the constructor computes the expected
 * Proxy-Authorization value, reply() checks each request against it before falling back to the
 * inherited routing, and install() and the destructor swap and restore the application-wide proxy.
 */
#include "testing/LoopbackProxy.h"

namespace tavi::testing {

LoopbackProxy::LoopbackProxy(const QString &user, const QString &password, QObject *parent)
    : LoopbackHttpServer(parent),
      m_expected("Basic " + (user + u':' + password).toUtf8().toBase64())
{
}

LoopbackProxy::~LoopbackProxy()
{
    if (m_replaced) {
        QNetworkProxy::setApplicationProxy(*m_replaced);
    }
}

void LoopbackProxy::install()
{
    // Only the first install() records the previous proxy, so installing twice still restores the
    // original.
    if (!m_replaced) {
        m_replaced = QNetworkProxy::applicationProxy();
    }
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), port()));
}

HttpReply LoopbackProxy::reply(const HttpRequest &request)
{
    // An exact byte match; a missing header also counts as a refusal.
    if (request.header("Proxy-Authorization") != m_expected) {
        ++m_refusals;
        return HttpReply::bytes(407, "the proxy wants a password")
            .withHeader("Proxy-Authenticate", R"(Basic realm="loopback proxy")");
    }
    return LoopbackHttpServer::reply(request);
}

} // namespace tavi::testing

#include "moc_LoopbackProxy.cpp"
