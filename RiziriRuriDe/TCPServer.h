/*
 * Declares a loopback TCP listener and the interface that receives its connections. TCPServer
 * keeps up to two QTcpServer listeners, held through QPointer so they read as null once deleted;
 * start creates them and stop deletes them. domain, name and type are only stored. port is read by
 * start and, when 0, replaced with the port actually bound. A delegate, held as a raw pointer and
 * never deleted here, gets each new socket.
 */
#pragma once

#include "platform/core/Error.h"

#include <QObject>
#include <QPointer>
#include <QTcpServer>

class QTcpSocket;
class TCPServer;

class TCPServerDelegate {
public:
    virtual ~TCPServerDelegate() = default;
    // Gets each accepted socket, already parented to the server.
    virtual void didReceiveConnection(TCPServer &, const QByteArray &peerAddress, QTcpSocket *socket) = 0;
};

// Listens on the IPv4 and IPv6 loopback addresses only, one port for both.
class TCPServer : public QObject {
    Q_OBJECT
public:
    static inline const QString errorDomain = QStringLiteral("TCPServerErrorDomain");
    // start returns this code whenever neither loopback address could be bound.
    static constexpr qint64 kErrorCouldNotBindToIPv4Address = 1;
    static constexpr qint64 kErrorNoSocketsAvailable = 3;

    explicit TCPServer(QObject *parent = nullptr);
    ~TCPServer() override;

    void setDelegate(TCPServerDelegate *delegate) { m_delegate = delegate; }
    const QString &domain() const { return m_domain; }
    void setDomain(const QString &domain) { m_domain = domain; }
    const QString &name() const { return m_name; }
    void setName(const QString &name) { m_name = name; }
    const QString &type() const { return m_type; }
    void setType(const QString &type) { m_type = type; }
    quint16 port() const { return m_port; }
    // Takes effect at the next start; 0 lets the system choose.
    void setPort(quint16 port) { m_port = port; }

    bool start(tavi::Error *error);
    bool stop();
    // True while the IPv4 listener exists, from a successful bind until stop.
    bool hasIPv4Socket() const { return m_ipv4socket != nullptr; }
    bool hasIPv6Socket() const { return m_ipv6socket != nullptr; }

protected:
    // The socket is parented to this server until a connection takes it.
    virtual void handleNewConnectionFromAddress(const QByteArray &peerAddress, QTcpSocket *socket);

private:
    void accept(QTcpServer *listener);

    TCPServerDelegate *m_delegate = nullptr;
    QString m_domain;
    QString m_name;
    QString m_type;
    quint16 m_port = 0;
    QPointer<QTcpServer> m_ipv4socket;
    QPointer<QTcpServer> m_ipv6socket;
};
