/*
 * Turns the sound server's microphone sources into MicrophoneList entries. Each call opens a fresh
 * PulseConnection and drops it when the call returns. A server that does not answer gives no list
 * at all rather than an empty one.
 */
#include "platform/desktop/pulse/PulseMicrophoneList.h"

#include "platform/core/AppConfig.h"

using namespace Qt::StringLiterals;

namespace tavi::desktop {

namespace {

// Keeps the server's order and maps name, description and mute one to one. An empty source list
// gives an empty list, not none.
QList<MicrophoneList::Microphone> toMicrophones(const QList<PulseConnection::Source> &sources)
{
    QList<MicrophoneList::Microphone> microphones;
    microphones.reserve(sources.size());
    for (const PulseConnection::Source &source : sources) {
        microphones.append({source.name, source.description, source.muted});
    }
    return microphones;
}

} // namespace

PulseMicrophoneList::PulseMicrophoneList(QString clientName, std::chrono::milliseconds timeout)
    : m_clientName(clientName.isEmpty() ? config::appId() + u" microphone list"_s : std::move(clientName)),
      m_timeout(timeout)
{
}

std::optional<QList<MicrophoneList::Microphone>> PulseMicrophoneList::microphones()
{
    // Each call asks the server afresh, and a call that timed out leaves no connection behind for
    // the next.
    PulseConnection connection(m_clientName, m_timeout);
    const auto sources = connection.microphones();
    if (!sources) {
        return std::nullopt;
    }
    return toMicrophones(*sources);
}

std::optional<MicrophoneList::Survey> PulseMicrophoneList::survey()
{
    PulseConnection connection(m_clientName, m_timeout);
    const auto sources = connection.microphones();
    if (!sources) {
        return std::nullopt;
    }
    Survey survey{toMicrophones(*sources), {}};
    // A server that lists its sources but not its defaults still has microphones to offer.
    if (const auto info = connection.serverInfo()) {
        survey.defaultSourceId = info->defaultSourceName;
    }
    return survey;
}

} // namespace tavi::desktop
