/*
 * Accepts raw TCP connections itself so that each upgrade request can be seen, logged and decided
 * before QWebSocketServer takes part. acceptTcp() wraps each socket in a Pending, and
 * readHandshake() peeks at the head, logs it as a handshake and asks handshake() for a decision.
 * It then either writes the refusal or passes the untouched socket to m_upgrader, possibly after a
 * delay. When m_upgrader reports new connections, adoptWebSockets() wraps each QWebSocket in an
 * indexed WebSocketConnection, matches it to its handshake by the client's port, and records
 * messages and closes. Exceptions thrown by the overridable hooks are caught by guarded() and
 * logged.
 */
#include "testing/LoopbackWebSocketServer.h"

#include "testing/HttpReplyWriter.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QtDebug>

#include <stdexcept>
#include <string>

namespace tavi::testing {

namespace {

// If more than 64 KiB has arrived without a blank line, the upgrade gets 431.
constexpr qsizetype kMaxHandshakeBytes = 64 * 1024;

// Only exceptions derived from std::exception are caught and logged; anything else propagates.
template<typename Hook>
void guarded(const char *what, Hook &&hook)
{
    try {
        hook();
    } catch (const std::exception &error) {
        qWarning("loopback WebSocket server: %s threw: %s", what, error.what());
    }
}

} // namespace

// peerPort is taken at accept time and later matches the adopted QWebSocket to its handshake.
// decided stops further reading, handedOver marks sockets now given to m_upgrader (neither the
// destructor nor the disconnect handler deletes those), and adopted keeps one handshake from being
// matched twice.
struct LoopbackWebSocketServer::Pending {
    QPointer<QTcpSocket> socket;
    quint16 peerPort = 0;
    int handshakeIndex = -1;
    bool decided = false;
    bool handedOver = false;
    bool adopted = false;
};

// m_upgrader is never asked to listen; it only receives sockets through handleConnection() in
// upgrade().
LoopbackWebSocketServer::LoopbackWebSocketServer(QObject *parent)
    : QObject(parent),
      m_upgrader(QStringLiteral("loopback"), QWebSocketServer::NonSecureMode)
{
    if (!m_tcp.listen(QHostAddress::LocalHost, 0)) {
        throw std::runtime_error("loopback WebSocket server cannot listen: " + m_tcp.errorString().toStdString());
    }
    connect(&m_tcp, &QTcpServer::newConnection, this, &LoopbackWebSocketServer::acceptTcp);
    connect(&m_upgrader, &QWebSocketServer::newConnection, this, &LoopbackWebSocketServer::adoptWebSockets);
}

LoopbackWebSocketServer::~LoopbackWebSocketServer()
{
    m_tcp.close();
    // Sockets going away must not report into a half-destroyed server.
    for (const auto &connection : m_connections) {
        if (connection->m_socket) {
            QObject::disconnect(connection->m_socket, nullptr, this, nullptr);
            // abort() drops the connection without a close handshake before the socket is deleted.
            connection->m_socket->abort();
            delete connection->m_socket.data();
        }
    }
    for (const auto &pending : m_pending) {
        // Handed-over sockets are left to m_upgrader.
        if (pending->socket && !pending->handedOver) {
            QObject::disconnect(pending->socket, nullptr, this, nullptr);
            delete pending->socket.data();
        }
    }
}

QUrl LoopbackWebSocketServer::url() const
{
    QUrl url;
    url.setScheme(QStringLiteral("ws"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(port());
    return url;
}

QUrl LoopbackWebSocketServer::url(const QString &pathAndQuery) const
{
    return url().resolved(QUrl(pathAndQuery));
}

quint16 LoopbackWebSocketServer::port() const
{
    return m_tcp.serverPort();
}

void LoopbackWebSocketServer::setHandshakeHandler(HandshakeHandler handler)
{
    m_handshakeHandler = std::move(handler);
}

void LoopbackWebSocketServer::setHandshakeReply(WebSocketHandshakeReply reply)
{
    // The reply is copied into the handler and returned for every handshake.
    m_handshakeHandler = [reply](const HttpRequest &) { return reply; };
}

void LoopbackWebSocketServer::setConnectedHandler(ConnectedHandler handler)
{
    m_connectedHandler = std::move(handler);
}

void LoopbackWebSocketServer::setTextHandler(TextHandler handler)
{
    m_textHandler = std::move(handler);
}

void LoopbackWebSocketServer::setBinaryHandler(BinaryHandler handler)
{
    m_binaryHandler = std::move(handler);
}

WebSocketConnection &LoopbackWebSocketServer::connection(int index)
{
    if (index < 0 || index >= connectionCount()) {
        // For example, index 3 with two connections throws "no WebSocket connection 3 (there are
        // 2)".
        throw std::out_of_range("no WebSocket connection " + std::to_string(index) + " (there are " +
                                std::to_string(connectionCount()) + ")");
    }
    return *m_connections[static_cast<size_t>(index)];
}

const WebSocketConnection &LoopbackWebSocketServer::connection(int index) const
{
    // Reuses the checked non-const lookup, including its exception.
    return const_cast<LoopbackWebSocketServer *>(this)->connection(index);
}

void LoopbackWebSocketServer::send(int connectionIndex, const QString &text)
{
    connection(connectionIndex).send(text);
}

void LoopbackWebSocketServer::sendBinary(int connectionIndex, const QByteArray &data)
{
    connection(connectionIndex).sendBinary(data);
}

void LoopbackWebSocketServer::sendLater(int connectionIndex, const QString &text, std::chrono::milliseconds delay)
{
    connection(connectionIndex).sendLater(text, delay);
}

void LoopbackWebSocketServer::drop(int connectionIndex)
{
    connection(connectionIndex).drop();
}

void LoopbackWebSocketServer::close(int connectionIndex, QWebSocketProtocol::CloseCode code, const QString &reason)
{
    connection(connectionIndex).close(code, reason);
}

int LoopbackWebSocketServer::messagesOf(int connectionIndex) const
{
    // An unknown index gives 0 rather than throwing, so a wait can poll a connection that has not
    // been made yet.
    return connectionIndex >= 0 && connectionIndex < connectionCount()
               ? static_cast<int>(m_connections[static_cast<size_t>(connectionIndex)]->messages().size())
               : 0;
}

bool LoopbackWebSocketServer::isDisconnected(int connectionIndex) const
{
    // An unknown index counts as not disconnected.
    return connectionIndex >= 0 && connectionIndex < connectionCount() &&
           !m_connections[static_cast<size_t>(connectionIndex)]->isOpen();
}

bool LoopbackWebSocketServer::waitForHandshakes(int count, std::chrono::milliseconds timeout)
{
    return waitUntil([this, count] { return handshakeCount() >= count; }, timeout);
}

bool LoopbackWebSocketServer::waitForConnections(int count, std::chrono::milliseconds timeout)
{
    return waitUntil([this, count] { return connectionCount() >= count; }, timeout);
}

bool LoopbackWebSocketServer::waitForMessages(int connectionIndex, int count, std::chrono::milliseconds timeout)
{
    return waitUntil([this, connectionIndex, count] { return messagesOf(connectionIndex) >= count; }, timeout);
}

bool LoopbackWebSocketServer::waitForDisconnected(int connectionIndex, std::chrono::milliseconds timeout)
{
    return waitUntil([this, connectionIndex] { return isDisconnected(connectionIndex); }, timeout);
}

QCoro::Task<bool> LoopbackWebSocketServer::untilHandshakes(int count, std::chrono::milliseconds timeout)
{
    return until([this, count] { return handshakeCount() >= count; }, timeout);
}

QCoro::Task<bool> LoopbackWebSocketServer::untilConnections(int count, std::chrono::milliseconds timeout)
{
    return until([this, count] { return connectionCount() >= count; }, timeout);
}

QCoro::Task<bool> LoopbackWebSocketServer::untilMessages(int connectionIndex, int count,
                                                         std::chrono::milliseconds timeout)
{
    return until([this, connectionIndex, count] { return messagesOf(connectionIndex) >= count; }, timeout);
}

QCoro::Task<bool> LoopbackWebSocketServer::untilDisconnected(int connectionIndex, std::chrono::milliseconds timeout)
{
    return until([this, connectionIndex] { return isDisconnected(connectionIndex); }, timeout);
}

WebSocketHandshakeReply LoopbackWebSocketServer::handshake(const HttpRequest &request)
{
    // Without a handler, every upgrade is accepted.
    return m_handshakeHandler ? m_handshakeHandler(request) : WebSocketHandshakeReply::accept();
}

void LoopbackWebSocketServer::onConnected(WebSocketConnection &connection)
{
    if (m_connectedHandler) {
        m_connectedHandler(connection);
    }
}

void LoopbackWebSocketServer::onText(WebSocketConnection &connection, const QString &text)
{
    if (m_textHandler) {
        m_textHandler(connection, text);
    }
}

void LoopbackWebSocketServer::onBinary(WebSocketConnection &connection, const QByteArray &data)
{
    if (m_binaryHandler) {
        m_binaryHandler(connection, data);
    }
}

void LoopbackWebSocketServer::acceptTcp()
{
    while (QTcpSocket *socket = m_tcp.nextPendingConnection()) {
        auto pending = std::make_shared<Pending>();
        pending->socket = socket;
        // The port is recorded now so the adopted QWebSocket can be matched to this Pending later.
        pending->peerPort = socket->peerPort();
        m_pending.push_back(pending);
        connect(socket, &QTcpSocket::readyRead, this, [this, pending] { readHandshake(pending); });
        // Sockets already handed over are not deleted here.
        connect(socket, &QTcpSocket::disconnected, this, [pending] {
            if (pending->socket && !pending->handedOver) {
                pending->socket->deleteLater();
            }
        });
        // Bytes may already be waiting before readyRead was connected.
        readHandshake(pending);
    }
}

// The request is only peeked at, so that an accepted upgrade can be handed to
// QWebSocketServer with its bytes still unread.
void LoopbackWebSocketServer::readHandshake(const std::shared_ptr<Pending> &pending)
{
    QTcpSocket *socket = pending->socket;
    if (!socket || pending->decided) {
        return;
    }
    // Peeks rather than reads, so an accepted upgrade reaches QWebSocketServer with the request
    // still unread.
    const QByteArray buffered = socket->peek(socket->bytesAvailable());
    const qsizetype headEnd = buffered.indexOf("\r\n\r\n");
    if (headEnd < 0) {
        if (buffered.size() > kMaxHandshakeBytes) {
            pending->decided = true;
            HttpReplyWriter::send(socket, HttpReply::bytes(431, "upgrade request too large"));
        }
        return;
    }
    // Set before parsing, so even a malformed head is answered only once and later bytes are
    // ignored.
    pending->decided = true;

    std::optional<HttpRequest> request = HttpRequest::parseHead(QByteArrayView(buffered).first(headEnd));
    if (!request) {
        qWarning("loopback WebSocket server: refusing a malformed upgrade request");
        HttpReplyWriter::send(socket, HttpReply::bytes(400, "malformed upgrade request"));
        return;
    }
    // The count before appending, so handshake indexes run 0, 1, 2 in order of arrival.
    request->index = handshakeCount();
    request->receivedAt = std::chrono::steady_clock::now();
    pending->handshakeIndex = request->index;
    m_handshakes.append(*request);

    // Stays in effect if the handler throws, so a failed handler answers 500.
    WebSocketHandshakeReply decision = WebSocketHandshakeReply::refuse(500, "handshake handler failed");
    guarded("the handshake handler", [&] { decision = handshake(*request); });

    if (decision.upgrade) {
        if (decision.delay.count() > 0) {
            std::weak_ptr<Pending> weak = pending;
            // The timer is owned by the socket, so it is cancelled if the socket is deleted; the
            // weak reference covers a freed Pending.
            QTimer::singleShot(decision.delay, socket, [this, weak] {
                if (const auto live = weak.lock()) {
                    upgrade(live);
                }
            });
        } else {
            upgrade(pending);
        }
    } else {
        // On refusal the head is consumed before the answer is written.
        socket->read(headEnd + 4);
        HttpReplyWriter::send(socket, std::move(decision.answer));
    }
    // Emitted once the decision is made, even while a delayed upgrade is still pending.
    Q_EMIT handshakeReceived(*request);
}

void LoopbackWebSocketServer::upgrade(const std::shared_ptr<Pending> &pending)
{
    QTcpSocket *socket = pending->socket;
    // A delay may have let the client leave, and a closed socket is not handed over.
    if (!socket || socket->state() != QAbstractSocket::ConnectedState) {
        return;
    }
    // Disconnects this server's readyRead and disconnected handlers so they cannot act on a socket
    // that now belongs to m_upgrader.
    QObject::disconnect(socket, nullptr, this, nullptr);
    pending->handedOver = true;
    m_upgrader.handleConnection(socket);
}

void LoopbackWebSocketServer::adoptWebSockets()
{
    while (QWebSocket *socket = m_upgrader.nextPendingConnection()) {
        auto connection = std::make_unique<WebSocketConnection>();
        // Connections are numbered 0, 1, 2 in the order m_upgrader delivers them.
        connection->m_index = connectionCount();
        connection->m_socket = socket;
        connection->m_connectedAt = std::chrono::steady_clock::now();
        for (const auto &pending : m_pending) {
            // The first handed-over, unmatched Pending with the same client port supplies the
            // handshake; if none matches, m_handshake keeps its default.
            if (pending->handedOver && !pending->adopted && pending->peerPort == socket->peerPort()) {
                pending->adopted = true;
                connection->m_handshake = m_handshakes.at(pending->handshakeIndex);
                break;
            }
        }
        // The raw pointer stays valid for the lambdas because m_connections owns each connection
        // and never removes one.
        WebSocketConnection *raw = connection.get();
        const int index = raw->m_index;
        m_connections.push_back(std::move(connection));

        connect(socket, &QWebSocket::textMessageReceived, this, [this, raw, index](const QString &text) {
            raw->m_messages.append(WebSocketMessage{false, text, {}, std::chrono::steady_clock::now()});
            // The message is stored before the hook runs, so the hook sees it in messages(); the
            // copy keeps the emitted value intact even if the list changes inside the hook.
            const WebSocketMessage message = raw->m_messages.last();
            guarded("the text handler", [&] { onText(*raw, text); });
            Q_EMIT messageReceived(index, message);
        });
        connect(socket, &QWebSocket::binaryMessageReceived, this, [this, raw, index](const QByteArray &data) {
            raw->m_messages.append(WebSocketMessage{true, {}, data, std::chrono::steady_clock::now()});
            const WebSocketMessage message = raw->m_messages.last();
            guarded("the binary handler", [&] { onBinary(*raw, data); });
            Q_EMIT messageReceived(index, message);
        });
        // aboutToClose comes only from a close handshake, never from a bare
        // TCP end, so it tells a client's close frame from a drop.
        connect(socket, &QWebSocket::aboutToClose, this, [raw] {
            // Records the client's close code only once, and not when the server started the
            // close.
            if (!raw->m_closedByServer && !raw->m_clientCloseCode && raw->m_socket) {
                raw->m_clientCloseCode = static_cast<int>(raw->m_socket->closeCode());
                raw->m_clientCloseReason = raw->m_socket->closeReason();
            }
        });
        connect(socket, &QWebSocket::disconnected, this, [this, raw, index] {
            raw->m_open = false;
            raw->m_disconnectedAt = std::chrono::steady_clock::now();
            if (raw->m_socket) {
                raw->m_socket->deleteLater();
            }
            Q_EMIT disconnected(index);
        });

        // Runs after the connection is stored and its signals are wired, so the hook can send and
        // look the connection up by index.
        guarded("the connected handler", [&] { onConnected(*raw); });
        Q_EMIT connected(index);
    }
}

} // namespace tavi::testing

#include "moc_LoopbackWebSocketServer.cpp"
