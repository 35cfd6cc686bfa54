#include "Tavi_Ruved/dictation/ActiveTranscription.h"

#include "Tavi_Ruved/dictation/realtime/RealtimeTranscriptionSession.h"
#include "Tavi_Ruved/services/AudioRecording.h"

#include <utility>

namespace tavi {

namespace {

void closeSession(std::shared_ptr<RealtimeTranscriptionSession> &session)
{
    if (!session)
        return;
    // Also answers a finish that still waits, so nobody is left hanging on it.
    session->close();
    session.reset();
}

} // namespace

ActiveTranscription::Taken::Taken(std::optional<DictationRoute> route,
                                  std::shared_ptr<RealtimeTranscriptionSession> session)
    : m_route(std::move(route)),
      m_session(std::move(session))
{
}

ActiveTranscription::Taken::Taken(Taken &&other) noexcept
    : m_route(std::exchange(other.m_route, std::nullopt)),
      m_session(std::exchange(other.m_session, nullptr))
{
}

ActiveTranscription::Taken &ActiveTranscription::Taken::operator=(Taken &&other) noexcept
{
    if (this != &other) {
        release();
        m_route = std::exchange(other.m_route, std::nullopt);
        m_session = std::exchange(other.m_session, nullptr);
    }
    return *this;
}

ActiveTranscription::Taken::~Taken()
{
    release();
}

void ActiveTranscription::Taken::release()
{
    closeSession(m_session);
    m_route.reset();
}

ActiveTranscription::ActiveTranscription(AudioRecording &recorder, SessionFactory factory)
    : m_recorder(recorder),
      m_factory(std::move(factory))
{
}

ActiveTranscription::~ActiveTranscription()
{
    closeSession(m_session);
}

void ActiveTranscription::install(const DictationRoute &route, const QStringList &keyterms)
{
    closeSession(m_session);
    m_route = route;
    if (route.token.isEmpty()) {
        m_recorder.setOnPCM(nullptr);
        return;
    }
    m_session = m_factory ? m_factory(route, keyterms) : RealtimeTranscriptionSession::create(route, keyterms);
    if (!m_session) {
        // A service this build cannot speak to: the recording is uploaded whole instead.
        m_recorder.setOnPCM(nullptr);
        return;
    }
    // Runs on the audio thread: it may neither wait for this thread nor keep a released
    // session alive, so it holds the session weakly and drops chunks once it is gone.
    m_recorder.setOnPCM([weak = std::weak_ptr<RealtimeTranscriptionSession>(m_session)](const QByteArray &pcm) {
        if (const std::shared_ptr<RealtimeTranscriptionSession> session = weak.lock())
            session->sendAudio(pcm);
    });
}

void ActiveTranscription::release()
{
    closeSession(m_session);
    m_route.reset();
    m_recorder.setOnPCM(nullptr);
}

ActiveTranscription::Taken ActiveTranscription::take()
{
    return Taken(std::exchange(m_route, std::nullopt), std::exchange(m_session, nullptr));
}

} // namespace tavi
