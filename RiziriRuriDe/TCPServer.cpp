/*
 * Opens one listener on each loopback address and hands each accepted socket to the delegate. With
 * m_port 0, the port the system picks for IPv4 is written back, so IPv6 asks for that same port.
 * start fails only when neither address binds.
 */
#include "RiziriRuriDe/TCPServer.h"

#include <QTcpSocket>

TCPServer::TCPServer(QObject *parent) : QObject(parent)
{
}

TCPServer::~TCPServer()
{
    stop();
}

bool TCPServer::start(tavi::Error *error)
{
    auto *ipv4 = new QTcpServer(this);
    if (ipv4->listen(QHostAddress::LocalHost, m_port)) {
        if (m_port == 0)
            m_port = ipv4->serverPort();
        m_ipv4socket = ipv4;
    } else {
        delete ipv4;
    }
    auto *ipv6 = new QTcpServer(this);
    // If IPv4 failed while m_port was still 0, IPv6 picks its own port and that becomes m_port.
    if (ipv6->listen(QHostAddress::LocalHostIPv6, m_port)) {
        if (m_port == 0)
            m_port = ipv6->serverPort();
        m_ipv6socket = ipv6;
    } else {
        delete ipv6;
    }
    if (!m_ipv4socket && !m_ipv6socket) {
        if (error)
            *error = tavi::Error(errorDomain, kErrorCouldNotBindToIPv4Address);
        return false;
    }
    for (QTcpServer *listener : {m_ipv4socket.data(), m_ipv6socket.data()}) {
        if (listener)
            connect(listener, &QTcpServer::newConnection, this, [this, listener] { accept(listener); });
    }
    // Advertising a network service has no counterpart here; `type` is kept only.
    return true;
}

bool TCPServer::stop()
{
    // The QPointers become null once their listeners are deleted, so a second stop deletes
    // nothing.
    delete m_ipv4socket.data();
    delete m_ipv6socket.data();
    return true;
}

void TCPServer::accept(QTcpServer *listener)
{
    while (QTcpSocket *socket = listener->nextPendingConnection()) {
        socket->setParent(this);
        // The peer's address text, cut to at most 255 bytes.
        const QByteArray peer = socket->peerAddress().toString().toUtf8().left(255);
        handleNewConnectionFromAddress(peer, socket);
    }
}

void TCPServer::handleNewConnectionFromAddress(const QByteArray &peerAddress, QTcpSocket *socket)
{
    // Without a delegate, the socket is closed by deleting it later.
    if (m_delegate)
        m_delegate->didReceiveConnection(*this, peerAddress, socket);
    else
        socket->deleteLater();
}

#include "moc_TCPServer.cpp"
