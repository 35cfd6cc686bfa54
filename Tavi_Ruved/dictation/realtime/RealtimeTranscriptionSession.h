#pragma once

#include "Tavi_Ruved/dictation/realtime/ElevenLabsRealtimeSTT.h"
#include "Tavi_Ruved/dictation/realtime/OpenAIRealtimeSTT.h"
#include "Tavi_Ruved/dictation/realtime/RealtimeDurations.h"
#include "Tavi_Ruved/dictation/realtime/RealtimeSTT.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <memory>
#include <mutex>

namespace tavi {

struct DictationRoute;

// More committed text than any dictation can hold: a service sending it is broken, and
// the connection is treated as lost.
inline constexpr qsizetype kRealtimeTranscriptLimit = 1024 * 1024;

// One dictation's realtime transcript. It opens the route's speech-to-text client at
// once, lets the recorder stream audio into it, and on finish() commits the last
// audio, waits for the service to answer and go quiet (or for the watchdog), and
// returns the committed texts. It never fails: whatever went wrong, finish() returns
// the text committed so far, possibly empty.
//
// Held through std::shared_ptr only (the client's callbacks and the timers hold it
// weakly). It may lose its last reference on any thread, the audio thread included;
// its connection is then closed and deleted on the thread that created it. Create it
// on a thread with an event loop (the main thread).
class RealtimeTranscriptionSession final : public std::enable_shared_from_this<RealtimeTranscriptionSession> {
public:
    struct Options {
        // Scheme and host of each service; the clients add their paths and queries.
        QUrl openAIUrl = OpenAIRealtimeSTT::defaultBaseUrl();
        QUrl elevenLabsUrl = ElevenLabsRealtimeSTT::defaultBaseUrl();
        std::chrono::milliseconds handshakeTimeout = kRealtimeHandshakeTimeout;
        std::chrono::milliseconds watchdog = kRealtimeFinishWatchdog;
        std::chrono::milliseconds settle = kRealtimeSettleDelay;
    };

    // Reads the route's sttProvider (which picks the client), sttModel and token; the
    // dictionary terms go to the ElevenLabs client only. Connects at once. A provider
    // this build has no client for gets no session (null, and a fallback line): its
    // token goes nowhere, and the recording is uploaded whole when it ends.
    static std::shared_ptr<RealtimeTranscriptionSession> create(const DictationRoute &route,
                                                                const QStringList &keyterms);
    static std::shared_ptr<RealtimeTranscriptionSession> create(const DictationRoute &route,
                                                                const QStringList &keyterms, const Options &options);
    ~RealtimeTranscriptionSession();

    RealtimeSTT &client() const { return *m_client; }
    const QString &provider() const { return m_provider; }
    const QString &model() const { return m_model; }

    // Any thread (the recorder's audio thread): hands the chunk to the client.
    void sendAudio(const QByteArray &pcm);

    // At most once, after the recorder has stopped. Never throws; a waiting finish
    // keeps the session alive.
    QCoro::Task<QString> finish();

    // With force, a waiting finish() gets the text so far at once and the client is
    // closed; without force only when the transcript is complete.
    void completeTranscription(bool force);

    // Any thread: the texts the service has committed so far, joined as finish() joins them.
    QString textSoFar() const;

    // How the text finish() returned came about. Anything but `complete` means it may
    // lack part of what was said.
    enum class Answer {
        complete,       // the service answered the last commit and every acknowledged one
        connectionLost, // the line broke first (or was closed for an oversized transcript)
        unanswered,     // the wait ended first: the watchdog, or a cancel
    };
    // After finish() returned.
    Answer answer() const;

    // Cancels the dictation's transcript: closes the client (so the connection ends
    // even when nobody waits), then answers a waiting finish() with the text so far.
    void close();

private:
    class Waiter;

    RealtimeTranscriptionSession(const DictationRoute &route, std::unique_ptr<RealtimeSTT> client,
                                 const Options &options);

    void wireCallbacks();
    void handleCommitAcknowledged();
    void handleCommittedText(const QString &text);
    void handleCommitFailed();
    void handleDisconnect();
    void startWatchdog();
    void scheduleSettle(quint64 revision);

    const QString m_provider;
    const QString m_model;
    const std::unique_ptr<RealtimeSTT> m_client;
    const std::chrono::milliseconds m_watchdog;
    const std::chrono::milliseconds m_settle;
    // Context of the watchdog and settle timers, on the creating thread.
    QObject *const m_timerContext;

    // Never held while calling the client, the log or the waiting finish.
    mutable std::mutex m_lock;
    QStringList m_segments;
    int m_pendingCommits = 0;
    bool m_finishing = false;
    bool m_finishAcknowledged = false;
    bool m_unavailable = false;
    bool m_transcriptTooLong = false;
    qsizetype m_transcriptBytes = 0; // UTF-8 bytes of the joined segments
    Answer m_answer = Answer::complete;
    quint64 m_revision = 0; // raised by every event that can change a finish's outcome
    std::shared_ptr<Waiter> m_continuation;
};

} // namespace tavi
