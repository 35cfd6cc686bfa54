/*
 * Declares the loopback redirect handler: the page bodies it answers with, starting, stopping and
 * cancelling the listener, the flow that redirects are matched against, and the request callback.
 * The live server and servers that were stopped but still serve open connections are held by
 * guarded pointers, so a server that has deleted itself reads as null.
 */
#pragma once

#include "Odavu/ODRExternalUserAgentSession.h"
#include "RiziriRuriDe/HTTPServer.h"

#include <QList>
#include <QPointer>
#include <QUrl>

#include <memory>
#include <optional>

// Receives a browser sign-in's redirect on a loopback address and hands it to the
// waiting flow (for clients whose redirect URI is a loopback URL).
class ODRRedirectHTTPHandler : public HTTPConnectionDelegate {
public:
    // Sent with 200 once the flow accepts the redirect, or with 302 and a Location header when a
    // success URL was given.
    static inline const QByteArray completeBody =
        "<html><body>Authorization complete.<br> Return to the app.</body></html>";
    static inline const QByteArray invalidRedirectBody = "<html><body>Odavu Error: Not a valid redirect.</body></html>";
    static inline const QByteArray foreignRedirectBody =
        "<html><body>This address is not from the sign-in under way. You can close this page.</body></html>";
    // The default body, sent with 400 when a request forms a valid URL but no flow is set.
    static inline const QByteArray noFlowBody =
        "<html><body>Odavu Error: No <code>currentAuthorizationFlow</code> is set on the "
        "<code>ODRRedirectHTTPHandler</code>. Cannot process redirect.</body></html>";

    explicit ODRRedirectHTTPHandler(std::optional<QUrl> successURL = std::nullopt, HTTPServerLimits limits = {});
    ~ODRRedirectHTTPHandler() override;

    // The redirect base URL ("http://127.0.0.1:<port>/"), or nothing with `error` set.
    std::optional<QUrl> startHTTPListener(tavi::Error *error, quint16 port = 0);
    void cancelHTTPListener();
    void stopHTTPListener();

    const std::shared_ptr<ODRExternalUserAgentSession> &currentAuthorizationFlow() const
    {
        return m_currentAuthorizationFlow;
    }
    void setCurrentAuthorizationFlow(std::shared_ptr<ODRExternalUserAgentSession> flow)
    {
        m_currentAuthorizationFlow = std::move(flow);
    }
    HTTPServer *server() const { return m_httpServ; }

    void didReceiveRequest(HTTPConnection &connection, const std::shared_ptr<HTTPServerRequest> &request) override;

private:
    QPointer<HTTPServer> m_httpServ;
    // Stopped servers that may still be answering open connections; the destructor detaches this
    // handler from their connections.
    QList<QPointer<HTTPServer>> m_retiredServers;
    std::optional<QUrl> m_successURL;
    HTTPServerLimits m_limits;
    std::shared_ptr<ODRExternalUserAgentSession> m_currentAuthorizationFlow;
};
