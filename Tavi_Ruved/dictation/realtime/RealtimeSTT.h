#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

namespace tavi {

// What the transcription session needs of a realtime speech-to-text service; each
// provider's WebSocket client implements it and keeps every provider detail inside.
//
// Users set the callbacks once, then call connect() once, sendAudio() any number of
// times, commit() at most once, and close() (as often as they like). The callbacks
// are called one at a time on the thread that created the client; a client takes
// its callbacks as they are when connect() is called.
class RealtimeSTT {
public:
    RealtimeSTT() = default;
    RealtimeSTT(const RealtimeSTT &) = delete;
    RealtimeSTT &operator=(const RealtimeSTT &) = delete;
    // May run on any thread, including the audio thread that held the last reference.
    virtual ~RealtimeSTT() = default;

    // The service committed a transcript text (possibly empty).
    std::function<void(const QString &text)> onSegment;
    // The service acknowledged a commit of the audio buffer.
    std::function<void()> onCommitted;
    // The service refused or throttled a commit.
    std::function<void()> onCommitFailed;
    // The connection failed or ended, or the service reported an error.
    std::function<void()> onDisconnected;

    // Opens the connection with the short-lived provider token. Call it on the thread
    // that created the client.
    virtual void connect(const QString &token) = 0;
    // The rate of the audio every service is sent, which the services' messages state.
    static constexpr int kSampleRate = 24000;

    // One chunk of 16-bit signed little-endian mono PCM at kSampleRate. Safe on any
    // thread, also before the handshake has completed: chunks go out in call order.
    virtual void sendAudio(const QByteArray &pcm) = 0;
    // Asks the service to transcribe the audio sent so far.
    virtual void commit() = 0;
    // Ends the connection; no onDisconnected follows from it.
    virtual void close() = 0;

protected:
    // The callbacks as they are at connect(). The connection calls them on its own
    // thread and may outlive the client by a turn of the event loop, so it keeps copies.
    struct Callbacks {
        std::function<void(const QString &)> onSegment;
        std::function<void()> onCommitted;
        std::function<void()> onCommitFailed;
        std::function<void()> onDisconnected;
    };
    Callbacks callbacks() const { return {onSegment, onCommitted, onCommitFailed, onDisconnected}; }
};

} // namespace tavi
