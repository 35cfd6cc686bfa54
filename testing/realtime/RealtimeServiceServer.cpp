#include "testing/realtime/RealtimeServiceServer.h"

#include <QJsonDocument>
#include <QTimer>
#include <QWebSocket>

#include <utility>

namespace tavi::testing {

RealtimeServiceServer::RealtimeServiceServer(QByteArray token, QObject *parent)
    : LoopbackWebSocketServer(parent),
      m_token(std::move(token))
{
}

QList<QJsonObject> RealtimeServiceServer::events(int connection) const
{
    const auto found = m_conversations.find(connection);
    return found == m_conversations.end() ? QList<QJsonObject>() : found->second.events;
}

QByteArray RealtimeServiceServer::audio(int connection) const
{
    const auto found = m_conversations.find(connection);
    return found == m_conversations.end() ? QByteArray() : found->second.audio;
}

int RealtimeServiceServer::commitCount(int connection) const
{
    const auto found = m_conversations.find(connection);
    return found == m_conversations.end() ? 0 : found->second.commits;
}

void RealtimeServiceServer::sendEvent(int connection, const QJsonObject &event, std::chrono::milliseconds delay)
{
    sendEvent(this->connection(connection), event, delay);
}

void RealtimeServiceServer::sendEvent(WebSocketConnection &connection, const QJsonObject &event,
                                      std::chrono::milliseconds delay)
{
    const QString text = QString::fromUtf8(QJsonDocument(event).toJson(QJsonDocument::Compact));
    if (delay.count() > 0) {
        connection.sendLater(text, delay);
    } else {
        connection.send(text);
    }
}

void RealtimeServiceServer::dropLater(WebSocketConnection &connection, std::chrono::milliseconds delay)
{
    if (QWebSocket *socket = connection.socket()) {
        // Connections stay in the server's log for its whole life, so the reference holds.
        QTimer::singleShot(delay, socket, [&connection] { connection.drop(); });
    }
}

QString RealtimeServiceServer::takeTranscript()
{
    return m_transcripts.isEmpty() ? QString() : m_transcripts.takeFirst();
}

void RealtimeServiceServer::recordAudio(int connection, const QByteArray &pcm)
{
    Conversation &conversation = m_conversations[connection];
    conversation.audio.append(pcm);
    conversation.uncommitted.append(pcm);
}

QByteArray RealtimeServiceServer::recordCommit(int connection)
{
    Conversation &conversation = m_conversations[connection];
    ++conversation.commits;
    return std::exchange(conversation.uncommitted, QByteArray());
}

void RealtimeServiceServer::onText(WebSocketConnection &connection, const QString &text)
{
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    const QJsonObject event = document.isObject() ? document.object() : QJsonObject();
    m_conversations[connection.index()].events.append(event);
    onEvent(connection, event);
    LoopbackWebSocketServer::onText(connection, text);
}

} // namespace tavi::testing

#include "moc_RealtimeServiceServer.cpp"
