#pragma once

#include "testing/LoopbackWebSocketServer.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QStringList>

#include <chrono>
#include <map>

namespace tavi::testing {

// What the two realtime speech-to-text peers have in common: a bearer of one
// expected token, a log of every event a client sent (parsed) and of the audio it
// streamed (decoded), and a scripted way of answering a commit.
class RealtimeServiceServer : public LoopbackWebSocketServer {
    Q_OBJECT

public:
    enum class CommitAnswer {
        Transcribe, // acknowledge, then the next scripted transcript, after the chosen delays
        Refuse,     // the service's refusal: an empty commit (OpenAI), throttling (ElevenLabs)
        Error,      // an error event; the connection stays open
        Drop,       // the TCP connection ends without a close frame
        Silent,     // no answer at all
    };

    void setCommitAnswer(CommitAnswer answer) { m_commitAnswer = answer; }
    void setAnswerDelay(std::chrono::milliseconds delay) { m_answerDelay = delay; }
    // Between the acknowledgment and the transcript, where the service sends them apart.
    void setTranscriptDelay(std::chrono::milliseconds delay) { m_transcriptDelay = delay; }
    // One text per commit that is transcribed, in order; once they run out, "".
    void setTranscripts(QStringList texts) { m_transcripts = std::move(texts); }

    // Every text frame of a connection parsed as JSON (an empty object when it was not
    // a JSON object), and the audio of all its chunks decoded and joined in order.
    QList<QJsonObject> events(int connection) const;
    QByteArray audio(int connection) const;
    int commitCount(int connection) const;

    void sendEvent(int connection, const QJsonObject &event,
                   std::chrono::milliseconds delay = std::chrono::milliseconds(0));

protected:
    explicit RealtimeServiceServer(QByteArray token, QObject *parent = nullptr);

    const QByteArray &token() const { return m_token; }
    CommitAnswer commitAnswer() const { return m_commitAnswer; }
    std::chrono::milliseconds answerDelay() const { return m_answerDelay; }
    std::chrono::milliseconds transcriptDelay() const { return m_transcriptDelay; }
    QString takeTranscript();

    void recordAudio(int connection, const QByteArray &pcm);
    // Counts a commit and hands back the audio since the previous one.
    QByteArray recordCommit(int connection);

    void sendEvent(WebSocketConnection &connection, const QJsonObject &event,
                   std::chrono::milliseconds delay = std::chrono::milliseconds(0));

    // Ends the connection without a close frame, outside the socket's own signal.
    void dropLater(WebSocketConnection &connection, std::chrono::milliseconds delay);

    // One parsed client event, after it was logged.
    virtual void onEvent(WebSocketConnection &connection, const QJsonObject &event) = 0;

    void onText(WebSocketConnection &connection, const QString &text) override;

private:
    struct Conversation {
        QList<QJsonObject> events;
        QByteArray audio;
        QByteArray uncommitted;
        int commits = 0;
    };

    const QByteArray m_token;
    CommitAnswer m_commitAnswer = CommitAnswer::Transcribe;
    std::chrono::milliseconds m_answerDelay{0};
    std::chrono::milliseconds m_transcriptDelay{0};
    QStringList m_transcripts;
    std::map<int, Conversation> m_conversations;
};

} // namespace tavi::testing
