#include "Tavi_Ruved/dictation/realtime/OpenAIRealtimeSTT.h"

#include "Tavi_Ruved/dictation/realtime/RealtimeLog.h"

#include "Tavi_Ruved/dictation/realtime/RealtimeSocket.h"
#include "Tavi_Ruved/services/DictationProviders.h"
#include "platform/core/AppConfig.h"
#include "platform/core/HeaderValue.h"

#include <QNetworkRequest>

using namespace Qt::StringLiterals;

namespace tavi {

OpenAIRealtimeSTT::OpenAIRealtimeSTT(QUrl baseUrl, std::chrono::milliseconds handshakeTimeout)
    : m_baseUrl(std::move(baseUrl)),
      m_socket(new RealtimeSocket(handshakeTimeout))
{
}

OpenAIRealtimeSTT::~OpenAIRealtimeSTT()
{
    m_socket->release();
}

QUrl OpenAIRealtimeSTT::defaultBaseUrl()
{
    const config::UrlSetting setting = config::url(config::Setting::OpenAIRealtimeUrl);
    if (!setting.ok())
        qCWarning(lcRealtime).noquote() << setting.error;
    return setting.url;
}

void OpenAIRealtimeSTT::connect(const QString &token)
{
    // A token that could break out of its header is never sent: with no URL the
    // connection is reported as failed, as for an unusable endpoint.
    const std::optional<QByteArray> authorization = http::bearerAuthorization(token);
    QUrl url;
    if (!m_baseUrl.isEmpty() && authorization) {
        url = m_baseUrl;
        url.setPath(u"/v1/realtime"_s);
        url.setQuery(u"intent=transcription"_s);
        url.setFragment(QString());
    }
    QNetworkRequest request(url);
    if (authorization)
        request.setRawHeader("Authorization", *authorization);

    const Callbacks current = callbacks();
    m_socket->open(
        request, [current](const QJsonObject &event) { handleMessage(event, current); }, current.onDisconnected);
    // Queued behind the handshake together with the first audio, and sent first.
    m_socket->sendJson(sessionConfiguration());
}

QJsonObject OpenAIRealtimeSTT::sessionConfiguration()
{
    const QJsonObject format{{u"type"_s, u"audio/pcm"_s}, {u"rate"_s, kSampleRate}};
    // Fixed by this client: the route's model is not used.
    const QJsonObject transcription{{u"model"_s, providers::openAISpeechModel}};
    const QJsonObject turnDetection{{u"type"_s, u"server_vad"_s},
                                    {u"threshold"_s, 0.5},
                                    {u"prefix_padding_ms"_s, 300},
                                    {u"silence_duration_ms"_s, 350}};
    const QJsonObject input{
        {u"format"_s, format}, {u"transcription"_s, transcription}, {u"turn_detection"_s, turnDetection}};
    const QJsonObject audio{{u"input"_s, input}};
    const QJsonObject session{{u"type"_s, u"transcription"_s}, {u"audio"_s, audio}};
    return QJsonObject{{u"type"_s, u"session.update"_s}, {u"session"_s, session}};
}

void OpenAIRealtimeSTT::sendAudio(const QByteArray &pcm)
{
    // Written out rather than serialised: this runs on the audio thread for every
    // chunk, and base64 never needs escaping in a JSON string.
    m_socket->sendText(
        QString::fromLatin1("{\"type\":\"input_audio_buffer.append\",\"audio\":\"" + pcm.toBase64() + "\"}"));
}

void OpenAIRealtimeSTT::commit()
{
    m_socket->sendJson(QJsonObject{{u"type"_s, u"input_audio_buffer.commit"_s}});
}

void OpenAIRealtimeSTT::close()
{
    m_socket->close();
}

void OpenAIRealtimeSTT::handleMessage(const QJsonObject &event, const Callbacks &callbacks)
{
    const QString type = event.value(u"type"_s).toString();
    if (type.endsWith(u"input_audio_transcription.completed")) {
        if (callbacks.onSegment)
            callbacks.onSegment(event.value(u"transcript"_s).toString());
    } else if (type == u"input_audio_buffer.committed") {
        if (callbacks.onCommitted)
            callbacks.onCommitted();
    } else if (type == u"error") {
        const QJsonValue code = event.value(u"error"_s).toObject().value(u"code"_s);
        if (code.isString() && code.toString() == u"input_audio_buffer_commit_empty") {
            if (callbacks.onCommitFailed)
                callbacks.onCommitFailed();
        } else if (callbacks.onDisconnected) {
            callbacks.onDisconnected();
        }
    }
}

} // namespace tavi
