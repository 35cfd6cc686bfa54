#pragma once

#include "testing/HttpRequest.h"
#include "testing/WebSocketMessage.h"

#include <QList>
#include <QPointer>
#include <QStringList>
#include <QWebSocket>
#include <QWebSocketProtocol>

#include <chrono>
#include <optional>

namespace tavi::testing {

class LoopbackWebSocketServer;

// One accepted WebSocket connection of a LoopbackWebSocketServer: what the
// client sent, how it ended, and the server's side of the conversation. It
// stays in the server's log after the connection has gone.
class WebSocketConnection {
public:
    int index() const { return m_index; }
    const HttpRequest &handshake() const { return m_handshake; } // path, query and headers of the upgrade
    QWebSocket *socket() const { return m_socket; }              // null once it has gone

    const QList<WebSocketMessage> &messages() const { return m_messages; }
    QStringList texts() const; // the text messages, in order

    bool isOpen() const { return m_open; }
    // The code and reason of the client's close frame; nullopt while open, when
    // the server closed or dropped first, or when the TCP connection simply ended.
    std::optional<int> clientCloseCode() const { return m_clientCloseCode; }
    QString clientCloseReason() const { return m_clientCloseReason; }
    bool closedByServer() const { return m_closedByServer; }
    std::chrono::steady_clock::time_point connectedAt() const { return m_connectedAt; }
    std::chrono::steady_clock::time_point disconnectedAt() const { return m_disconnectedAt; }

    void send(const QString &text);
    void sendBinary(const QByteArray &data);
    void sendLater(const QString &text, std::chrono::milliseconds delay);
    // Ends the TCP connection without a close frame, as a network failure would.
    void drop();
    void close(QWebSocketProtocol::CloseCode code = QWebSocketProtocol::CloseCodeNormal, const QString &reason = {});

private:
    friend class LoopbackWebSocketServer;

    int m_index = -1;
    HttpRequest m_handshake;
    QPointer<QWebSocket> m_socket;
    QList<WebSocketMessage> m_messages;
    bool m_open = true;
    bool m_closedByServer = false;
    std::optional<int> m_clientCloseCode;
    QString m_clientCloseReason;
    std::chrono::steady_clock::time_point m_connectedAt;
    std::chrono::steady_clock::time_point m_disconnectedAt;
};

} // namespace tavi::testing
