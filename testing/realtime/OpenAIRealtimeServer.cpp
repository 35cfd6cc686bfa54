#include "testing/realtime/OpenAIRealtimeServer.h"

#include <QJsonDocument>

using namespace Qt::StringLiterals;

namespace tavi::testing {

namespace {

int g_nextItem = 1;

QString itemId()
{
    return u"item_%1"_s.arg(g_nextItem++);
}

HttpReply errorReply(int status, const QString &code, const QString &message)
{
    return HttpReply::json(status, QJsonObject{{u"error"_s, QJsonObject{{u"type"_s, u"invalid_request_error"_s},
                                                                        {u"code"_s, code},
                                                                        {u"message"_s, message}}}});
}

} // namespace

OpenAIRealtimeServer::OpenAIRealtimeServer(QByteArray token, QObject *parent)
    : RealtimeServiceServer(std::move(token), parent)
{
}

QJsonObject OpenAIRealtimeServer::committedEvent()
{
    return {{u"type"_s, u"input_audio_buffer.committed"_s}, {u"item_id"_s, itemId()}};
}

QJsonObject OpenAIRealtimeServer::transcriptEvent(const QString &transcript)
{
    return {{u"type"_s, u"conversation.item.input_audio_transcription.completed"_s},
            {u"item_id"_s, itemId()},
            {u"content_index"_s, 0},
            {u"transcript"_s, transcript}};
}

QJsonObject OpenAIRealtimeServer::errorEvent(const QString &code)
{
    return {
        {u"type"_s, u"error"_s},
        {u"error"_s,
         QJsonObject{{u"type"_s, u"invalid_request_error"_s}, {u"code"_s, code}, {u"message"_s, u"scripted error"_s}}}};
}

void OpenAIRealtimeServer::sendCommitted(int connection, std::chrono::milliseconds delay)
{
    sendEvent(connection, committedEvent(), delay);
}

void OpenAIRealtimeServer::sendTranscript(int connection, const QString &transcript, std::chrono::milliseconds delay)
{
    sendEvent(connection, transcriptEvent(transcript), delay);
}

void OpenAIRealtimeServer::sendError(int connection, const QString &code, std::chrono::milliseconds delay)
{
    sendEvent(connection, errorEvent(code), delay);
}

WebSocketHandshakeReply OpenAIRealtimeServer::handshake(const HttpRequest &request)
{
    if (request.method != "GET" || request.path != u"/v1/realtime") {
        return WebSocketHandshakeReply::refuse(errorReply(404, u"not_found"_s, u"unknown endpoint"_s));
    }
    if (request.target != "/v1/realtime?intent=transcription") {
        return WebSocketHandshakeReply::refuse(errorReply(400, u"invalid_intent"_s, u"intent must be transcription"_s));
    }
    if (request.header("Authorization") != "Bearer " + token()) {
        return WebSocketHandshakeReply::refuse(errorReply(401, u"invalid_api_key"_s, u"bad credentials"_s));
    }
    return LoopbackWebSocketServer::handshake(request);
}

void OpenAIRealtimeServer::onConnected(WebSocketConnection &connection)
{
    sendEvent(connection, QJsonObject{{u"type"_s, u"session.created"_s}});
    LoopbackWebSocketServer::onConnected(connection);
}

void OpenAIRealtimeServer::onEvent(WebSocketConnection &connection, const QJsonObject &event)
{
    const QString type = event.value(u"type"_s).toString();
    if (type == u"session.update") {
        sendEvent(connection, QJsonObject{{u"type"_s, u"session.updated"_s}});
    } else if (type == u"input_audio_buffer.append") {
        recordAudio(connection.index(), QByteArray::fromBase64(event.value(u"audio"_s).toString().toLatin1()));
    } else if (type == u"input_audio_buffer.commit") {
        const bool empty = recordCommit(connection.index()).isEmpty();
        switch (commitAnswer()) {
        case CommitAnswer::Transcribe:
            if (empty) {
                sendEvent(connection, errorEvent(u"input_audio_buffer_commit_empty"_s), answerDelay());
            } else {
                sendEvent(connection, committedEvent(), answerDelay());
                sendEvent(connection, transcriptEvent(takeTranscript()), answerDelay() + transcriptDelay());
            }
            break;
        case CommitAnswer::Refuse:
            sendEvent(connection, errorEvent(u"input_audio_buffer_commit_empty"_s), answerDelay());
            break;
        case CommitAnswer::Error: sendEvent(connection, errorEvent(u"server_error"_s), answerDelay()); break;
        case CommitAnswer::Drop: dropLater(connection, answerDelay()); break;
        case CommitAnswer::Silent: break;
        }
    }
}

} // namespace tavi::testing

#include "moc_OpenAIRealtimeServer.cpp"
