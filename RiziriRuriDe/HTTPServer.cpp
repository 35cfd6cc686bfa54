/*
 * Turns accepted sockets into HTTPConnections, up to maxConnections, and tracks them with guarded
 * pointers that read as null once a connection is destroyed. retire() and removeConnection()
 * together delete the server after it has stopped and its last connection is gone.
 */
#include "RiziriRuriDe/HTTPServer.h"

#include <QTcpSocket>

void HTTPServer::handleNewConnectionFromAddress(const QByteArray &peerAddress, QTcpSocket *socket)
{
    // Destroyed connections are pruned first, so the cap counts only live ones.
    m_connections.removeAll(nullptr);
    if (m_connections.size() >= m_limits.maxConnections) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    auto *connection = new HTTPConnection(peerAddress, socket, this);
    connection->setDelegate(m_connectionDelegate);
    m_connections.append(connection);
}

void HTTPServer::removeConnection(HTTPConnection *connection)
{
    m_connections.removeAll(connection);
    m_connections.removeAll(nullptr);
    if (m_retired && m_connections.isEmpty())
        deleteLater();
}

void HTTPServer::retire()
{
    stop();
    m_retired = true;
    m_connections.removeAll(nullptr);
    if (m_connections.isEmpty())
        deleteLater();
}

#include "moc_HTTPServer.cpp"
