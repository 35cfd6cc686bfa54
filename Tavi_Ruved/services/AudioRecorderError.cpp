/*
 * Builds the message shown to the user for each kind of recording failure; the constructor renders
 * it to UTF-8 once, so what() can return a pointer that lasts as long as the error.
 */
#include "Tavi_Ruved/services/AudioRecorderError.h"

namespace tavi {

AudioRecorderError::AudioRecorderError(Kind kind, QString reason)
    : m_kind(kind),
      m_reason(std::move(reason)),
      m_what(errorDescription().toUtf8())
{
}

QString AudioRecorderError::errorDescription() const
{
    switch (m_kind) {
    case Kind::couldNotStart: return QStringLiteral("Couldn't start recording: ") + m_reason;
    case Kind::microphoneDenied:
        return QStringLiteral("Microphone access is needed. Allow it in your desktop's privacy settings.");
    case Kind::noInput: return QStringLiteral("No microphone input is available.");
    case Kind::inputDeviceUnavailable: return QStringLiteral("The selected microphone is not available.");
    case Kind::empty: return QStringLiteral("Didn't catch any audio.");
    case Kind::noSoundServer: return QStringLiteral("Can't reach the sound server, so no microphone is available.");
    }
    return {};
}

} // namespace tavi
