#pragma once

#include "Tavi_Ruved/services/AudioRecorderError.h"
#include "Tavi_Ruved/services/AudioRecording.h"

#include <QStringList>

#include <optional>

namespace tavi {

// A recorder without a microphone: start and stop succeed or fail as the test chooses,
// and the test plays the audio thread's chunks and the meter.
class FakeAudioRecording : public AudioRecording {
    Q_OBJECT
public:
    using AudioRecording::AudioRecording;

    void setOnPCM(PcmHandler handler) override { m_onPCM = std::move(handler); }
    QCoro::Task<> start(QString preferredDeviceId) override;
    Recording stop() override;
    void discard() override;
    bool isRecording() const override { return m_recording; }
    QList<AudioInputDevice> availableInputDevices() const override { return m_devices; }
    QCoro::Task<bool> requestMicrophonePermission() override;

    void failStartWith(std::optional<AudioRecorderError> error) { m_startError = std::move(error); }
    void failStopWith(std::optional<AudioRecorderError> error) { m_stopError = std::move(error); }
    // What the next successful stop() returns.
    void setRecording(const Recording &recording) { m_nextRecording = recording; }
    void setDevices(const QList<AudioInputDevice> &devices) { m_devices = devices; }
    void setMicrophoneGranted(bool granted) { m_granted = granted; }

    bool hasPCMHandler() const { return bool(m_onPCM); }
    // As the audio thread would: hands the chunk to the handler, if one is set.
    void deliverPCM(const QByteArray &pcm);
    void deliverMeter(const AudioMeterSample &sample) { Q_EMIT meter(sample); }
    void reachLimit() { Q_EMIT recordingLimitReached(); }
    void loseMicrophone() { Q_EMIT microphoneLost(); }

    // Device ids of every start(), in order.
    QStringList startedDevices() const { return m_startedDevices; }
    int stopCount() const { return m_stopCount; }
    int discardCount() const { return m_discardCount; }

private:
    PcmHandler m_onPCM;
    bool m_recording = false;
    bool m_granted = true;
    std::optional<AudioRecorderError> m_startError;
    std::optional<AudioRecorderError> m_stopError;
    Recording m_nextRecording{QByteArrayLiteral("RIFF-fake-wav"), 1.5};
    QList<AudioInputDevice> m_devices;
    QStringList m_startedDevices;
    int m_stopCount = 0;
    int m_discardCount = 0;
};

} // namespace tavi
