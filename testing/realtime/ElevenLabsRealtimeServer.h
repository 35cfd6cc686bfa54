#pragma once

#include "testing/realtime/RealtimeServiceServer.h"

#include <QStringList>

#include <utility>

namespace tavi::testing {

// Plays the ElevenLabs realtime speech-to-text service on 127.0.0.1.
//
// The upgrade must be a GET of "/v1/speech-to-text/realtime" whose query, read as a
// form-decoding server reads it ("+" is a space), is model_id=scribe_v2_realtime,
// audio_format=pcm_24000, commit_strategy=manual, token=<token>, then only
// "keyterms" items; anything else is refused (404 for the path, 400 for the
// configuration, 401 for the token). It greets with "session_started", keeps the
// audio of every "input_audio_chunk", and answers a chunk with "commit": true as set
// by setCommitAnswer(): "committed_transcript" with the next transcript,
// "commit_throttled", an "error" event, a drop, or silence.
class ElevenLabsRealtimeServer : public RealtimeServiceServer {
    Q_OBJECT

public:
    using QueryItems = QList<std::pair<QString, QString>>;

    explicit ElevenLabsRealtimeServer(QByteArray token, QObject *parent = nullptr);

    // The handshake's query items in order, decoded as a form-reading server would.
    static QueryItems decodedQuery(const HttpRequest &request);
    // The "keyterms" items of a connection's handshake, in order.
    QStringList keyterms(int connection) const;

    void sendTranscript(int connection, const QString &text,
                        std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    void sendThrottled(int connection, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    void sendError(int connection, std::chrono::milliseconds delay = std::chrono::milliseconds(0));

    static QJsonObject transcriptEvent(const QString &text);
    static QJsonObject throttledEvent();
    static QJsonObject errorEvent();

protected:
    WebSocketHandshakeReply handshake(const HttpRequest &request) override;
    void onConnected(WebSocketConnection &connection) override;
    void onEvent(WebSocketConnection &connection, const QJsonObject &event) override;
};

} // namespace tavi::testing
