/*
 * Connects to the ElevenLabs realtime speech-to-text endpoint through a RealtimeSocket. Keyterms
 * are filtered once, in the constructor. connect builds the URL from the base, a fixed path and
 * percent-encoded query items: model, 24 kHz PCM format, manual commit, token, and one item per
 * term. It then opens the socket with a handler that holds a copy of the current callbacks. Audio
 * chunks go out as hand-built JSON text, a commit goes out as an empty chunk flagged to commit,
 * and incoming events are routed to callbacks by their message_type.
 */
#include "Tavi_Ruved/dictation/realtime/ElevenLabsRealtimeSTT.h"

#include "Tavi_Ruved/dictation/realtime/RealtimeLog.h"

#include "Tavi_Ruved/dictation/realtime/RealtimeSocket.h"
#include "Tavi_Ruved/services/DictationProviders.h"
#include "platform/core/AppConfig.h"

#include <QNetworkRequest>
#include <QTextBoundaryFinder>

#include <utility>

using namespace Qt::StringLiterals;

namespace tavi {

namespace {

constexpr qsizetype kMaxKeyterms = 50;
constexpr int kMaxKeytermCharacters = 20;

// Counts grapheme clusters, not UTF-16 units: each call moves to the next boundary after position
// 0 until none is left. For example, "é" written as e plus a combining accent counts 1, though its
// QString size is 2.
int userPerceivedLength(const QString &text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}

// Every byte outside the unreserved set is escaped, so "&", "+", "#" and "=" in a
// term or token reach the service as themselves and never split or end the query.
QString queryItem(QStringView name, const QString &value)
{
    // The encoded bytes are all ASCII, so reading them as Latin-1 loses nothing.
    return name + u'=' + QString::fromLatin1(QUrl::toPercentEncoding(value));
}

} // namespace

ElevenLabsRealtimeSTT::ElevenLabsRealtimeSTT(const QStringList &keyterms, QUrl baseUrl,
                                             std::chrono::milliseconds handshakeTimeout)
    : m_baseUrl(std::move(baseUrl)),
      m_keyterms(normalisedKeyterms(keyterms)),
      m_socket(new RealtimeSocket(handshakeTimeout))
{
}

ElevenLabsRealtimeSTT::~ElevenLabsRealtimeSTT()
{
    // The socket is released here rather than deleted.
    m_socket->release();
}

QUrl ElevenLabsRealtimeSTT::defaultBaseUrl()
{
    const config::UrlSetting setting = config::url(config::Setting::ElevenLabsRealtimeUrl);
    if (!setting.ok())
        qCWarning(lcRealtime).noquote() << setting.error;
    return setting.url;
}

QStringList ElevenLabsRealtimeSTT::normalisedKeyterms(const QStringList &terms)
{
    QStringList kept;
    for (const QString &term : terms) {
        const QString trimmed = term.trimmed();
        // For example, "  Kubernetes  " is kept as a 10-character term, while a blank term or one
        // of 21 graphemes is skipped. Skipped terms do not count toward the limit.
        if (trimmed.isEmpty() || userPerceivedLength(trimmed) > kMaxKeytermCharacters)
            continue;
        kept.append(trimmed);
        // Stops at the 50th kept term, so later terms in the input are dropped even if valid.
        if (kept.size() == kMaxKeyterms)
            break;
    }
    return kept;
}

void ElevenLabsRealtimeSTT::connect(const QString &token)
{
    QUrl url;
    // With no base URL the request keeps a default-constructed empty URL.
    if (!m_baseUrl.isEmpty()) {
        QStringList query{queryItem(u"model_id", providers::elevenLabsSpeechModel),
                          queryItem(u"audio_format", u"pcm_24000"_s), queryItem(u"commit_strategy", u"manual"_s),
                          queryItem(u"token", token)};
        // The same keyterms name repeats once per term, in normalised order.
        for (const QString &term : m_keyterms)
            query.append(queryItem(u"keyterms", term));
        url = m_baseUrl;
        // Replaces any path the configured base carried.
        url.setPath(u"/v1/speech-to-text/realtime"_s);
        // The query string is already percent-encoded item by item, so it is set as it stands.
        url.setQuery(query.join(u'&'), QUrl::StrictMode);
        url.setFragment(QString());
    }

    // The handler keeps a copy of the callbacks as they are at connect time, so callbacks set
    // later take effect only on the next connect.
    const Callbacks current = callbacks();
    m_socket->open(
        QNetworkRequest(url), [current](const QJsonObject &event) { handleMessage(event, current); },
        current.onDisconnected);
}

void ElevenLabsRealtimeSTT::sendAudio(const QByteArray &pcm)
{
    // Written out rather than serialised: this runs on the audio thread for every
    // chunk, and base64 never needs escaping in a JSON string.
    m_socket->sendText(QString::fromLatin1("{\"message_type\":\"input_audio_chunk\",\"audio_base_64\":\"" +
                                           pcm.toBase64() + "\",\"sample_rate\":" + QByteArray::number(kSampleRate) +
                                           "}"));
}

void ElevenLabsRealtimeSTT::commit()
{
    // The commit is sent as an audio message with empty data and the commit flag set, at the same
    // sample rate as real chunks.
    m_socket->sendJson(QJsonObject{{u"message_type"_s, u"input_audio_chunk"_s},
                                   {u"audio_base_64"_s, QString()},
                                   {u"commit"_s, true},
                                   {u"sample_rate"_s, kSampleRate}});
}

void ElevenLabsRealtimeSTT::close()
{
    m_socket->close();
}

void ElevenLabsRealtimeSTT::handleMessage(const QJsonObject &event, const Callbacks &callbacks)
{
    const QJsonValue typeValue = event.value(u"message_type"_s);
    // Events without a string type are ignored.
    if (!typeValue.isString())
        return;
    const QString type = typeValue.toString();
    if (type == u"committed_transcript" || type == u"committed_transcript_with_timestamps") {
        // Acknowledged and answered in one event: the session counts it in and out.
        if (callbacks.onCommitted)
            callbacks.onCommitted();
        if (callbacks.onSegment)
            callbacks.onSegment(event.value(u"text"_s).toString());
    } else if (type == u"commit_throttled") {
        // A throttled commit is reported as a failed commit rather than as a disconnect.
        if (callbacks.onCommitFailed)
            callbacks.onCommitFailed();
    } else if (type == u"error") {
        // Any error event ends the session through the disconnect callback.
        if (callbacks.onDisconnected)
            callbacks.onDisconnected();
    }
}

} // namespace tavi
