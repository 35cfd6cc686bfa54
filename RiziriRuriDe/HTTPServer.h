#pragma once

#include "RiziriRuriDe/HTTPConnection.h"
#include "RiziriRuriDe/HTTPServerLimits.h"
#include "RiziriRuriDe/TCPServer.h"

#include <QList>
#include <QPointer>

// A loopback TCP server that gives each accepted socket an HTTP connection, within its
// limits. Lives on the thread that made it.
class HTTPServer : public TCPServer {
    Q_OBJECT
public:
    explicit HTTPServer(QObject *parent = nullptr, HTTPServerLimits limits = {}) : TCPServer(parent), m_limits(limits)
    {
    }

    const HTTPServerLimits &limits() const { return m_limits; }

    void setConnectionDelegate(HTTPConnectionDelegate *delegate) { m_connectionDelegate = delegate; }
    void removeConnection(HTTPConnection *connection);
    // Stops listening and deletes itself once the open connections have finished, so
    // a response being written is not cut off.
    void retire();
    const QList<QPointer<HTTPConnection>> &connections() const { return m_connections; }

protected:
    void handleNewConnectionFromAddress(const QByteArray &peerAddress, QTcpSocket *socket) override;

private:
    HTTPServerLimits m_limits;
    HTTPConnectionDelegate *m_connectionDelegate = nullptr;
    QList<QPointer<HTTPConnection>> m_connections;
    bool m_retired = false;
};
