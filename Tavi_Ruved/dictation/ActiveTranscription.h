#pragma once

#include "Tavi_Ruved/services/DictationRoute.h"

#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace tavi {

class AudioRecording;
class RealtimeTranscriptionSession;

// The route and realtime connection of the running recording, and the recorder's feed
// into that connection. Whoever replaces or lets go of a connection closes it here, so
// no exit path leaves a socket open until some later dictation. Main thread only.
class ActiveTranscription {
public:
    // Null for a route that opens no realtime connection.
    using SessionFactory = std::function<std::shared_ptr<RealtimeTranscriptionSession>(const DictationRoute &route,
                                                                                       const QStringList &keyterms)>;

    // What a finish takes over: the route and the connection, both optional. A taken
    // connection that is dropped unfinished (a failure on the way) is closed then.
    class Taken {
    public:
        Taken() = default;
        Taken(std::optional<DictationRoute> route, std::shared_ptr<RealtimeTranscriptionSession> session);
        Taken(Taken &&other) noexcept;
        Taken &operator=(Taken &&other) noexcept;
        Taken(const Taken &) = delete;
        Taken &operator=(const Taken &) = delete;
        ~Taken();

        const std::optional<DictationRoute> &route() const { return m_route; }
        const std::shared_ptr<RealtimeTranscriptionSession> &session() const { return m_session; }
        // Closes the connection now and forgets both.
        void release();

    private:
        std::optional<DictationRoute> m_route;
        std::shared_ptr<RealtimeTranscriptionSession> m_session;
    };

    // An empty factory opens sessions at the configured service endpoints.
    ActiveTranscription(AudioRecording &recorder, SessionFactory factory);
    ~ActiveTranscription();
    ActiveTranscription(const ActiveTranscription &) = delete;
    ActiveTranscription &operator=(const ActiveTranscription &) = delete;

    // Closes any earlier connection, then makes the route the running one; a route with
    // a token and a service this build has a client for opens its realtime connection at
    // once and gets the recorder's audio.
    void install(const DictationRoute &route, const QStringList &keyterms);
    // Closes the connection, forgets the route and stops the recorder's feed.
    void release();
    // Hands both over to a finish; the recorder's feed is left as it is.
    Taken take();

    const std::optional<DictationRoute> &route() const { return m_route; }
    bool hasSession() const { return m_session != nullptr; }

private:
    AudioRecording &m_recorder;
    SessionFactory m_factory;
    std::optional<DictationRoute> m_route;
    std::shared_ptr<RealtimeTranscriptionSession> m_session;
};

} // namespace tavi
