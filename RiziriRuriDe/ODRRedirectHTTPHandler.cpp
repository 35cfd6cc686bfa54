#include "RiziriRuriDe/ODRRedirectHTTPHandler.h"

#include "Odavu/ODRErrorUtilities.h"

ODRRedirectHTTPHandler::ODRRedirectHTTPHandler(std::optional<QUrl> successURL, HTTPServerLimits limits)
    : m_successURL(std::move(successURL)),
      m_limits(limits)
{
}

ODRRedirectHTTPHandler::~ODRRedirectHTTPHandler()
{
    cancelHTTPListener();
    for (const QPointer<HTTPServer> &server : std::as_const(m_retiredServers)) {
        if (!server)
            continue;
        for (const auto &connection : server->connections()) {
            if (connection)
                connection->setDelegate(nullptr);
        }
    }
}

std::optional<QUrl> ODRRedirectHTTPHandler::startHTTPListener(tavi::Error *error, quint16 port)
{
    cancelHTTPListener();
    auto *server = new HTTPServer(nullptr, m_limits);
    server->setPort(port);
    server->setConnectionDelegate(this);
    if (!server->start(error)) {
        delete server;
        return std::nullopt;
    }
    m_httpServ = server;
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(server->hasIPv4Socket() ? QStringLiteral("127.0.0.1") : QStringLiteral("::1"));
    url.setPort(server->port());
    url.setPath(QStringLiteral("/"));
    return url;
}

void ODRRedirectHTTPHandler::stopHTTPListener()
{
    if (HTTPServer *server = m_httpServ.data()) {
        m_httpServ.clear();
        server->setConnectionDelegate(nullptr);
        // Connections already open stay with this handler, which answers them without
        // a flow (a browser asks for the favicon on the same connection); they end when
        // idle too long, or when the handler goes.
        m_retiredServers.removeAll(nullptr);
        m_retiredServers.append(server);
        server->retire();
    }
}

void ODRRedirectHTTPHandler::cancelHTTPListener()
{
    stopHTTPListener();
    if (const auto flow = std::exchange(m_currentAuthorizationFlow, nullptr)) {
        flow->failExternalUserAgentFlowWithError(
            ODRErrorUtilities::errorWithCode(ODRGeneralErrorProgramCanceledFlow, std::nullopt,
                                             QStringLiteral("The HTTP listener was cancelled programmatically.")));
    }
}

void ODRRedirectHTTPHandler::didReceiveRequest(HTTPConnection &, const std::shared_ptr<HTTPServerRequest> &request)
{
    int status = 400;
    QByteArray body = noFlowBody;
    std::optional<QByteArray> location;
    const auto host = request->request().header("Host");
    // The absolute address is rebuilt from Host and the target; without a Host the
    // redirect cannot be matched.
    const QUrl url = host ? QUrl(QStringLiteral("http://") + QString::fromLatin1(*host) +
                                     QString::fromLatin1(request->request().target),
                                 QUrl::StrictMode)
                          : QUrl();
    if (!host || !url.isValid()) {
        body = invalidRedirectBody;
    } else if (const auto flow = m_currentAuthorizationFlow) {
        if (!flow->redirectMatchesPendingRequest(url)) {
            // Any local process can reach this port: a request that is not the answer
            // to the sign-in under way is turned away, and the sign-in keeps waiting.
            status = 400;
            body = foreignRedirectBody;
        } else if (flow->resumeExternalUserAgentFlowWithURL(url, nullptr)) {
            m_currentAuthorizationFlow.reset();
            stopHTTPListener();
            body = completeBody;
            status = 200;
            if (m_successURL) {
                status = 302;
                location = m_successURL->toEncoded();
            }
        } else {
            status = 404;
            body = invalidRedirectBody;
        }
    }
    HTTPMessage response = HTTPMessage::response(status);
    if (location)
        response.setHeader("Location", *location);
    response.setHeader("Content-Length", QByteArray::number(quint64(body.size())));
    response.body = body;
    request->setResponse(std::move(response));
}
