#pragma once

#include "Tavi_Ruved/services/AudioRecording.h"

#include <QByteArray>
#include <QFuture>
#include <QList>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QThread;
class QTimer;

namespace tavi::desktop {
class MicrophoneList;
}

namespace tavi {

class AudioCapture;

// The microphone recorder: captures on an audio thread of its own, converts to 16-bit
// mono PCM at 24000 Hz as it goes, meters every buffer, and returns the recording as
// WAV when it stops. The system's default input is the sound server's default source
// (Qt reports the wrong one), learnt with the microphones from `microphones`, which is
// asked on worker threads and may outlive the recorder there. Main thread only, apart
// from the PCM handler, which runs on the audio thread. The main thread waits for the
// audio thread only so long: Qt can hold it for good opening a device the sound server
// never answers for, and a recorder that meets it so gives the thread up and records
// on a fresh one.
class AudioRecorder : public AudioRecording {
    Q_OBJECT
public:
    static constexpr int kSampleRate = 24000;
    static constexpr int kBytesPerSecond = kSampleRate * 2;
    // About 86 MB of PCM, held once in memory.
    static constexpr std::chrono::milliseconds kMaxRecordingDuration = std::chrono::minutes(30);
    // Anything shorter is treated as nothing said.
    static constexpr std::chrono::milliseconds kMinimumDuration{250};
    // How often a recording checks that its microphone is still there. Qt 6.4 does not
    // report inputs that come and go, and the sound server would quietly carry the
    // stream over to another microphone.
    static constexpr std::chrono::milliseconds kDeviceCheckInterval{250};
    // How long a stop, a discard or the end waits for the audio thread before giving it
    // up. Its work per call is short, so only a device that never opens runs into it.
    static constexpr std::chrono::milliseconds kAudioThreadWait{2000};

    // `beforeOpen`, when given, runs on the audio thread just before each device is
    // opened; tests hold it there as a sound server that never answers does.
    explicit AudioRecorder(std::shared_ptr<desktop::MicrophoneList> microphones,
                           std::chrono::milliseconds maxRecordingDuration = kMaxRecordingDuration,
                           std::chrono::milliseconds deviceCheckInterval = kDeviceCheckInterval,
                           std::chrono::milliseconds audioThreadWait = kAudioThreadWait,
                           std::function<void()> beforeOpen = {}, QObject *parent = nullptr);
    ~AudioRecorder() override;

    void setOnPCM(PcmHandler handler) override;
    QCoro::Task<> start(QString preferredDeviceId) override;
    Recording stop() override;
    void discard() override;
    bool isRecording() const override;
    QList<AudioInputDevice> availableInputDevices() const override;
    // Granted when the sound server lists at least one input that is not the monitor of
    // an output; nothing is opened to find out.
    QCoro::Task<bool> requestMicrophonePermission() override;

    static constexpr qsizetype kWavHeaderBytes = 44;

    // A 44-byte RIFF/WAVE header for 16-bit mono PCM at `sampleRate`, then the bytes.
    static QByteArray makeWAV(const QByteArray &pcm, int sampleRate);
    // The same in place: `wav` holds kWavHeaderBytes of room and then the PCM, and the
    // header is written into the room.
    static void writeWAVHeader(QByteArray &wav, int sampleRate);

    // One entry per id (the first seen), sorted by name ignoring case; equal names keep
    // their order.
    static QList<AudioInputDevice> orderedDevices(const QList<AudioInputDevice> &devices);

private:
    struct Outlet;

    // A capture on an audio thread of its own, which tells the recorder through a new
    // outlet.
    void makeCapture();
    // Runs `work` with the capture on the audio thread and waits for it, at most
    // m_audioThreadWait; false when it did not finish in time (it still runs once the
    // thread is free again).
    bool waitForCapture(void (AudioCapture::*work)());
    // Leaves a capture whose thread does not answer to end on its own, cut off from the
    // recorder, and returns what it had captured.
    QByteArray abandonCapture();
    // Ends the capture with `end` and returns what it captured; a capture that does not
    // answer is given up and a fresh one made for the next recording.
    QByteArray endCapture(void (AudioCapture::*end)());
    // Finds the device and opens it on the audio thread; the future holds the failure's
    // text, empty when capture runs. Throws AudioRecorderError when there is no device.
    QFuture<QString> beginCapture(const QString &preferredDeviceId, const QString &defaultSource);
    void endCaptureIfDeviceGone();
    // Capture of the running recording (or of the start under way) ended without us.
    void captureLost(const QString &reason);

    std::shared_ptr<desktop::MicrophoneList> m_microphones;
    qint64 m_maxPcmBytes;
    std::chrono::milliseconds m_audioThreadWait;
    std::function<void()> m_beforeOpen;
    std::shared_ptr<const PcmHandler> m_pcmHandler;
    QThread *m_thread = nullptr;
    AudioCapture *m_capture = nullptr;
    std::shared_ptr<Outlet> m_outlet;
    QTimer *m_deviceCheck = nullptr;
    bool m_recording = false;
    bool m_starting = false;
    // Why capture ended on its own during this recording; told once.
    std::optional<QString> m_lostReason;
    // Counts recordings, so that readings and news of one that has ended are dropped.
    quint64 m_session = 0;
    QByteArray m_deviceId;
};

} // namespace tavi
