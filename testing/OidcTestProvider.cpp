/*
 * Runs a Node.js OpenID Provider as a child process on a free loopback port, and drives HTTP
 * exchanges against it. The port goes into the child's PORT variable and into the issuer URL, and
 * start() blocks until the provider prints its ready line. HeadlessBrowser follows redirect chains
 * by hand with its own network manager, blocking in waitUntil while events run.
 */
#include "testing/OidcTestProvider.h"

#include "testing/Wait.h"

#include <QDir>
#include <QFileInfo>
#include <QNetworkReply>
#include <QStandardPaths>
#include <QTcpServer>

namespace tavi::testing {

namespace {
// Listening on port 0 lets the system pick a free port; the probe closes when it leaves scope, so
// the provider can bind that port next.
quint16 freeLoopbackPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}
} // namespace

OidcTestProvider::~OidcTestProvider()
{
    // Asks the provider to stop, and kills it only if it has not exited within 5 seconds.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
    }
}

QString OidcTestProvider::start(const QString &serverDirectory)
{
    const QDir dir(serverDirectory);
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    if (node.isEmpty())
        return QStringLiteral("node is not installed: the OpenID Provider of these tests runs on Node.js");
    if (!QFileInfo::exists(dir.filePath(QStringLiteral("node_modules/oidc-provider/package.json"))))
        return QStringLiteral("the test provider's packages are missing: run scripts/install-test-node-deps");

    // The issuer is set before the process is known to work, so issuer() is not empty even when
    // start() then reports what the provider printed.
    const quint16 port = freeLoopbackPort();
    m_issuer = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PORT"), QString::number(port));
    m_process.setProcessEnvironment(environment);
    m_process.setWorkingDirectory(dir.path());
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.start(node, {dir.filePath(QStringLiteral("server.mjs"))});
    QByteArray output;
    // Output accumulates across polls; the wait also ends when the process exits, so a crash is
    // reported at once rather than after kStartTimeout.
    const bool listening = waitUntil(
        [&] {
            output += m_process.readAll();
            return output.contains("LISTENING ") || m_process.state() == QProcess::NotRunning;
        },
        kStartTimeout);
    if (!listening || !output.contains("LISTENING "))
        return QString::fromUtf8(output);
    return {};
}

HeadlessBrowser::HeadlessBrowser()
{
    m_manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

QUrl HeadlessBrowser::follow(QUrl url, const std::function<bool(const QUrl &)> &leaves, QByteArray method,
                             QByteArray body)
{
    // At most 20 redirects; a non-3xx status, a timeout or running out of hops gives an empty URL.
    for (int hop = 0; hop < 20; ++hop) {
        QNetworkRequest request(url);
        if (method == "POST")
            request.setHeader(QNetworkRequest::ContentTypeHeader,
                              QByteArrayLiteral("application/x-www-form-urlencoded"));
        QNetworkReply *reply = m_manager.sendCustomRequest(request, method, body);
        if (!waitUntil([reply] { return reply->isFinished(); }, kExchangeTimeout))
            return {};
        // deleteLater only deletes once events are processed again, so reading the reply below is
        // still valid.
        reply->deleteLater();
        lastBody = reply->readAll();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status < 300 || status > 399)
            return {};
        // A relative Location is resolved against the current URL; every later hop is a GET
        // without a body.
        const QUrl next = url.resolved(QUrl::fromEncoded(reply->rawHeader("Location")));
        if (leaves(next))
            return next;
        url = next;
        method = "GET";
        body.clear();
    }
    return {};
}

QByteArray HeadlessBrowser::get(const QUrl &url)
{
    QNetworkReply *reply = m_manager.get(QNetworkRequest(url));
    waitUntil([reply] { return reply->isFinished(); }, kExchangeTimeout);
    reply->deleteLater();
    return reply->readAll();
}

} // namespace tavi::testing
