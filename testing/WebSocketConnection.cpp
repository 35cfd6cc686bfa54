/*
 * Keeps the server side of one WebSocket connection; every send or close goes through a QPointer
 * to the socket and does nothing once the socket is gone.
 */
#include "testing/WebSocketConnection.h"

#include <QTimer>

namespace tavi::testing {

QStringList WebSocketConnection::texts() const
{
    QStringList texts;
    for (const WebSocketMessage &message : m_messages) {
        if (!message.binary) {
            texts.append(message.text);
        }
    }
    return texts;
}

void WebSocketConnection::send(const QString &text)
{
    if (m_socket) {
        m_socket->sendTextMessage(text);
    }
}

void WebSocketConnection::sendBinary(const QByteArray &data)
{
    if (m_socket) {
        m_socket->sendBinaryMessage(data);
    }
}

void WebSocketConnection::sendLater(const QString &text, std::chrono::milliseconds delay)
{
    if (!m_socket) {
        return;
    }
    QPointer<QWebSocket> socket = m_socket;
    // The socket is the timer's context, so destroying it cancels the send; the captured QPointer
    // checks again when the timer fires.
    QTimer::singleShot(delay, socket.data(), [socket, text] {
        if (socket) {
            socket->sendTextMessage(text);
        }
    });
}

void WebSocketConnection::drop()
{
    if (m_socket) {
        // Set before the socket acts, so anything its abort or close triggers already sees the
        // server as the closer.
        m_closedByServer = true;
        m_socket->abort();
    }
}

void WebSocketConnection::close(QWebSocketProtocol::CloseCode code, const QString &reason)
{
    if (m_socket) {
        m_closedByServer = true;
        m_socket->close(code, reason);
    }
}

} // namespace tavi::testing
