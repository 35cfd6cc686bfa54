#include "testing/realtime/ElevenLabsRealtimeServer.h"

#include <QUrl>

using namespace Qt::StringLiterals;

namespace tavi::testing {

namespace {

QString formDecode(QByteArray part)
{
    part.replace('+', ' ');
    return QString::fromUtf8(QByteArray::fromPercentEncoding(part));
}

HttpReply errorReply(int status, const QString &message)
{
    return HttpReply::json(
        status, QJsonObject{{u"detail"_s, QJsonObject{{u"status"_s, u"invalid_request"_s}, {u"message"_s, message}}}});
}

} // namespace

ElevenLabsRealtimeServer::ElevenLabsRealtimeServer(QByteArray token, QObject *parent)
    : RealtimeServiceServer(std::move(token), parent)
{
}

ElevenLabsRealtimeServer::QueryItems ElevenLabsRealtimeServer::decodedQuery(const HttpRequest &request)
{
    QueryItems items;
    const qsizetype mark = request.target.indexOf('?');
    if (mark < 0) {
        return items;
    }
    const QList<QByteArray> parts = request.target.mid(mark + 1).split('&');
    for (const QByteArray &part : parts) {
        const qsizetype equals = part.indexOf('=');
        if (equals < 0) {
            items.append({formDecode(part), QString()});
        } else {
            items.append({formDecode(part.left(equals)), formDecode(part.mid(equals + 1))});
        }
    }
    return items;
}

QStringList ElevenLabsRealtimeServer::keyterms(int connection) const
{
    QStringList terms;
    for (const auto &[name, value] : decodedQuery(this->connection(connection).handshake())) {
        if (name == u"keyterms") {
            terms.append(value);
        }
    }
    return terms;
}

QJsonObject ElevenLabsRealtimeServer::transcriptEvent(const QString &text)
{
    return {{u"message_type"_s, u"committed_transcript"_s}, {u"text"_s, text}};
}

QJsonObject ElevenLabsRealtimeServer::throttledEvent()
{
    return {{u"message_type"_s, u"commit_throttled"_s}, {u"error"_s, u"too many commits"_s}};
}

QJsonObject ElevenLabsRealtimeServer::errorEvent()
{
    return {{u"message_type"_s, u"error"_s}, {u"error"_s, u"scripted error"_s}};
}

void ElevenLabsRealtimeServer::sendTranscript(int connection, const QString &text, std::chrono::milliseconds delay)
{
    sendEvent(connection, transcriptEvent(text), delay);
}

void ElevenLabsRealtimeServer::sendThrottled(int connection, std::chrono::milliseconds delay)
{
    sendEvent(connection, throttledEvent(), delay);
}

void ElevenLabsRealtimeServer::sendError(int connection, std::chrono::milliseconds delay)
{
    sendEvent(connection, errorEvent(), delay);
}

WebSocketHandshakeReply ElevenLabsRealtimeServer::handshake(const HttpRequest &request)
{
    if (request.method != "GET" || request.path != u"/v1/speech-to-text/realtime") {
        return WebSocketHandshakeReply::refuse(errorReply(404, u"unknown endpoint"_s));
    }
    const QueryItems items = decodedQuery(request);
    const QueryItems fixed{{u"model_id"_s, u"scribe_v2_realtime"_s},
                           {u"audio_format"_s, u"pcm_24000"_s},
                           {u"commit_strategy"_s, u"manual"_s}};
    if (items.size() < 4 || items.first(3) != fixed || items.at(3).first != u"token") {
        return WebSocketHandshakeReply::refuse(errorReply(400, u"unexpected configuration"_s));
    }
    for (qsizetype i = 4; i < items.size(); ++i) {
        if (items.at(i).first != u"keyterms") {
            return WebSocketHandshakeReply::refuse(errorReply(400, u"unexpected query item"_s));
        }
    }
    if (items.at(3).second.toUtf8() != token()) {
        return WebSocketHandshakeReply::refuse(errorReply(401, u"invalid token"_s));
    }
    return LoopbackWebSocketServer::handshake(request);
}

void ElevenLabsRealtimeServer::onConnected(WebSocketConnection &connection)
{
    sendEvent(connection, QJsonObject{{u"message_type"_s, u"session_started"_s},
                                      {u"session_id"_s, u"session-%1"_s.arg(connection.index())}});
    LoopbackWebSocketServer::onConnected(connection);
}

void ElevenLabsRealtimeServer::onEvent(WebSocketConnection &connection, const QJsonObject &event)
{
    if (event.value(u"message_type"_s).toString() != u"input_audio_chunk") {
        return;
    }
    recordAudio(connection.index(), QByteArray::fromBase64(event.value(u"audio_base_64"_s).toString().toLatin1()));
    if (!event.value(u"commit"_s).toBool()) {
        return;
    }
    recordCommit(connection.index());
    switch (commitAnswer()) {
    case CommitAnswer::Transcribe: sendEvent(connection, transcriptEvent(takeTranscript()), answerDelay()); break;
    case CommitAnswer::Refuse: sendEvent(connection, throttledEvent(), answerDelay()); break;
    case CommitAnswer::Error: sendEvent(connection, errorEvent(), answerDelay()); break;
    case CommitAnswer::Drop: dropLater(connection, answerDelay()); break;
    case CommitAnswer::Silent: break;
    }
}

} // namespace tavi::testing

#include "moc_ElevenLabsRealtimeServer.cpp"
