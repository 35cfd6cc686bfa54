#pragma once

#include "Tavi_Ruved/dictation/realtime/RealtimeDurations.h"
#include "Tavi_Ruved/dictation/realtime/RealtimeSTT.h"

#include <QJsonObject>
#include <QStringList>
#include <QUrl>

#include <chrono>

namespace tavi {

class RealtimeSocket;

// The ElevenLabs realtime speech-to-text service: configured entirely by the
// connection URL (token and dictionary terms included), committed manually, and
// answering each commit with one committed-transcript event.
class ElevenLabsRealtimeSTT final : public RealtimeSTT {
public:
    // baseUrl is the endpoint's scheme and host (and port); the path and query are
    // this client's. An empty or unusable one makes connect() report a disconnect.
    explicit ElevenLabsRealtimeSTT(const QStringList &keyterms, QUrl baseUrl = defaultBaseUrl(),
                                   std::chrono::milliseconds handshakeTimeout = kRealtimeHandshakeTimeout);
    ~ElevenLabsRealtimeSTT() override;

    // The configured endpoint, or an empty URL (with a warning) when the setting is unusable.
    static QUrl defaultBaseUrl();

    // Trimmed, 1 to 20 user-perceived characters each, at most 50, in the given order.
    const QStringList &keyterms() const { return m_keyterms; }

    void connect(const QString &token) override;
    void sendAudio(const QByteArray &pcm) override;
    void commit() override;
    void close() override;

private:
    static QStringList normalisedKeyterms(const QStringList &terms);
    static void handleMessage(const QJsonObject &event, const Callbacks &callbacks);

    const QUrl m_baseUrl;
    const QStringList m_keyterms;
    RealtimeSocket *const m_socket;
};

} // namespace tavi
