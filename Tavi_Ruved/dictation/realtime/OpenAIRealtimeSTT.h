#pragma once

#include "Tavi_Ruved/dictation/realtime/RealtimeDurations.h"
#include "Tavi_Ruved/dictation/realtime/RealtimeSTT.h"

#include <QJsonObject>
#include <QUrl>

#include <chrono>

namespace tavi {

class RealtimeSocket;

// The OpenAI realtime transcription service: a transcription-only session with
// server-side voice detection, configured by a first "session.update" message.
class OpenAIRealtimeSTT final : public RealtimeSTT {
public:
    // baseUrl is the endpoint's scheme and host (and port); the path and query are
    // this client's. An empty or unusable one makes connect() report a disconnect.
    explicit OpenAIRealtimeSTT(QUrl baseUrl = defaultBaseUrl(),
                               std::chrono::milliseconds handshakeTimeout = kRealtimeHandshakeTimeout);
    ~OpenAIRealtimeSTT() override;

    // The configured endpoint, or an empty URL (with a warning) when the setting is unusable.
    static QUrl defaultBaseUrl();

    void connect(const QString &token) override;
    void sendAudio(const QByteArray &pcm) override;
    void commit() override;
    void close() override;

private:
    static void handleMessage(const QJsonObject &event, const Callbacks &callbacks);
    static QJsonObject sessionConfiguration();

    const QUrl m_baseUrl;
    RealtimeSocket *const m_socket;
};

} // namespace tavi
