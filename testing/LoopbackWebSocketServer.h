#pragma once

#include "testing/HttpRequest.h"
#include "testing/Wait.h"
#include "testing/WebSocketConnection.h"
#include "testing/WebSocketHandshakeReply.h"
#include "testing/WebSocketMessage.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QTcpServer>
#include <QUrl>
#include <QWebSocketServer>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

class QTcpSocket;

namespace tavi::testing {

// A WebSocket server on 127.0.0.1 (a free port). It reads each upgrade
// request itself, logs it, and only then decides: complete the upgrade, or
// answer with any scripted HTTP reply (refusal, stall, close). Accepted
// connections log every message and how they ended; tests and protocol peers
// reply through handlers or by overriding the protected hooks.
class LoopbackWebSocketServer : public QObject {
    Q_OBJECT

public:
    using HandshakeHandler = std::function<WebSocketHandshakeReply(const HttpRequest &)>;
    using ConnectedHandler = std::function<void(WebSocketConnection &)>;
    using TextHandler = std::function<void(WebSocketConnection &, const QString &)>;
    using BinaryHandler = std::function<void(WebSocketConnection &, const QByteArray &)>;

    // Listens at once; throws std::runtime_error when it cannot.
    explicit LoopbackWebSocketServer(QObject *parent = nullptr);
    ~LoopbackWebSocketServer() override;

    QUrl url() const; // ws://127.0.0.1:<port>
    QUrl url(const QString &pathAndQuery) const;
    quint16 port() const;

    void setHandshakeHandler(HandshakeHandler handler);
    void setHandshakeReply(WebSocketHandshakeReply reply); // the same answer to every upgrade
    void setConnectedHandler(ConnectedHandler handler);
    void setTextHandler(TextHandler handler);
    void setBinaryHandler(BinaryHandler handler);

    // Every upgrade request received, whatever the answer was.
    const QList<HttpRequest> &handshakes() const { return m_handshakes; }
    int handshakeCount() const { return static_cast<int>(m_handshakes.size()); }

    // Accepted connections, in order of acceptance. connection() throws
    // std::out_of_range for an index that does not exist (yet).
    int connectionCount() const { return static_cast<int>(m_connections.size()); }
    WebSocketConnection &connection(int index);
    const WebSocketConnection &connection(int index) const;

    void send(int connectionIndex, const QString &text);
    void sendBinary(int connectionIndex, const QByteArray &data);
    void sendLater(int connectionIndex, const QString &text, std::chrono::milliseconds delay);
    void drop(int connectionIndex);
    void close(int connectionIndex, QWebSocketProtocol::CloseCode code = QWebSocketProtocol::CloseCodeNormal,
               const QString &reason = {});

    // Event-processing waits for test functions; the until* variants are for
    // coroutines and need the server to outlive them.
    bool waitForHandshakes(int count, std::chrono::milliseconds timeout = kDefaultWaitTimeout);
    bool waitForConnections(int count, std::chrono::milliseconds timeout = kDefaultWaitTimeout);
    bool waitForMessages(int connectionIndex, int count, std::chrono::milliseconds timeout = kDefaultWaitTimeout);
    bool waitForDisconnected(int connectionIndex, std::chrono::milliseconds timeout = kDefaultWaitTimeout);
    QCoro::Task<bool> untilHandshakes(int count, std::chrono::milliseconds timeout = kDefaultWaitTimeout);
    QCoro::Task<bool> untilConnections(int count, std::chrono::milliseconds timeout = kDefaultWaitTimeout);
    QCoro::Task<bool> untilMessages(int connectionIndex, int count,
                                    std::chrono::milliseconds timeout = kDefaultWaitTimeout);
    QCoro::Task<bool> untilDisconnected(int connectionIndex, std::chrono::milliseconds timeout = kDefaultWaitTimeout);

Q_SIGNALS:
    void handshakeReceived(const tavi::testing::HttpRequest &request);
    void connected(int connectionIndex);
    void messageReceived(int connectionIndex, const tavi::testing::WebSocketMessage &message);
    void disconnected(int connectionIndex);

protected:
    // The defaults call the handlers set above (accept when there is none).
    virtual WebSocketHandshakeReply handshake(const HttpRequest &request);
    virtual void onConnected(WebSocketConnection &connection);
    virtual void onText(WebSocketConnection &connection, const QString &text);
    virtual void onBinary(WebSocketConnection &connection, const QByteArray &data);

private:
    struct Pending;

    void acceptTcp();
    void readHandshake(const std::shared_ptr<Pending> &pending);
    void upgrade(const std::shared_ptr<Pending> &pending);
    void adoptWebSockets();
    int messagesOf(int connectionIndex) const;
    bool isDisconnected(int connectionIndex) const;

    QTcpServer m_tcp;
    QWebSocketServer m_upgrader;
    HandshakeHandler m_handshakeHandler;
    ConnectedHandler m_connectedHandler;
    TextHandler m_textHandler;
    BinaryHandler m_binaryHandler;
    QList<HttpRequest> m_handshakes;
    std::vector<std::shared_ptr<Pending>> m_pending;
    std::vector<std::unique_ptr<WebSocketConnection>> m_connections;
};

} // namespace tavi::testing
