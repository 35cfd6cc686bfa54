#pragma once

#include "testing/realtime/RealtimeServiceServer.h"

namespace tavi::testing {

// Plays the OpenAI realtime transcription service on 127.0.0.1.
//
// The upgrade must be a GET of "/v1/realtime?intent=transcription" with
// "Authorization: Bearer <token>"; anything else is refused (404 for the path, 400
// for the query, 401 for the token). It greets with "session.created", answers a
// "session.update" with "session.updated", keeps the audio of every
// "input_audio_buffer.append", and answers "input_audio_buffer.commit" as set by
// setCommitAnswer(): "input_audio_buffer.committed" and later
// "conversation.item.input_audio_transcription.completed" with the next transcript,
// or the "input_audio_buffer_commit_empty" error for a commit with no audio since the
// previous one (or when refusing), a "server_error", a drop, or silence.
class OpenAIRealtimeServer : public RealtimeServiceServer {
    Q_OBJECT

public:
    explicit OpenAIRealtimeServer(QByteArray token, QObject *parent = nullptr);

    // Events a test pushes as the service would.
    void sendCommitted(int connection, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    void sendTranscript(int connection, const QString &transcript,
                        std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    void sendError(int connection, const QString &code, std::chrono::milliseconds delay = std::chrono::milliseconds(0));

    static QJsonObject committedEvent();
    static QJsonObject transcriptEvent(const QString &transcript);
    static QJsonObject errorEvent(const QString &code);

protected:
    WebSocketHandshakeReply handshake(const HttpRequest &request) override;
    void onConnected(WebSocketConnection &connection) override;
    void onEvent(WebSocketConnection &connection, const QJsonObject &event) override;
};

} // namespace tavi::testing
