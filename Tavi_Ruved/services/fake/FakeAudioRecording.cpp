/*
 * Plays a recorder's start and stop cycle without any hardware, keeping the state and call counts
 * so tests can check how the caller drives it.
 */
#include "Tavi_Ruved/services/fake/FakeAudioRecording.h"

namespace tavi {

QCoro::Task<> FakeAudioRecording::start(QString preferredDeviceId)
{
    // The device is logged before the failure check, so a failed start still shows up in
    // startedDevices().
    m_startedDevices.append(preferredDeviceId);
    if (m_startError)
        throw *m_startError;
    m_recording = true;
    co_return;
}

AudioRecording::Recording FakeAudioRecording::stop()
{
    ++m_stopCount;
    // The state is cleared before any throw, so a failing stop still leaves the fake not
    // recording. An injected stop error wins over the empty error.
    const bool wasRecording = m_recording;
    m_recording = false;
    if (m_stopError)
        throw *m_stopError;
    if (!wasRecording)
        throw AudioRecorderError::empty();
    return m_nextRecording;
}

void FakeAudioRecording::discard()
{
    ++m_discardCount;
    m_recording = false;
    Q_EMIT meter(AudioMeterSample{});
}

QCoro::Task<bool> FakeAudioRecording::requestMicrophonePermission()
{
    co_return m_granted;
}

void FakeAudioRecording::deliverPCM(const QByteArray &pcm)
{
    if (m_onPCM)
        m_onPCM(pcm);
}

} // namespace tavi

#include "moc_FakeAudioRecording.cpp"
