#pragma once

#include "Tavi_Ruved/dictation/audio/AudioMeter.h"
#include "Tavi_Ruved/dictation/audio/PcmConverter.h"
#include "Tavi_Ruved/services/AudioRecording.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QByteArray>
#include <QObject>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class QAudioSource;
class QIODevice;

namespace tavi {

// The recorder's half on the audio thread: reads the device, cuts what arrives into
// buffers of kBufferFrames frames, meters and converts each, keeps the converted PCM
// and hands every new piece to the PCM handler. Made on the recorder's thread and then
// moved to the audio thread; start, finish and close run there, and one of them may run
// inside another's release of the device (Qt runs the thread's queue while destroying it).
class AudioCapture : public QObject {
public:
    static constexpr qsizetype kBufferFrames = 1024;
    // The recording starts this far into its buffer, so that a file header can be
    // written in front of it without copying the PCM.
    static constexpr qsizetype kHeaderRoom = 44;

    // Called on the audio thread; they must only pass the news on.
    struct Outlets {
        std::function<void(const AudioMeterSample &)> meter;
        std::function<void()> limitReached;
        // The device stopped delivering on its own (unplugged, or the sound server
        // gone); the text says why. What was captured until then stays.
        std::function<void(const QString &reason)> lost;
    };

    AudioCapture(qint64 maxPcmBytes, Outlets outlets);
    ~AudioCapture() override;

    // Opens the device and starts capturing, after emptying the recording and resetting
    // the conversion and the meter. Returns the failure's text, or empty when running.
    QString start(const QAudioDevice &device, const QAudioFormat &format);
    // Ends capture keeping everything: what the device still holds is read, and the last
    // partial buffer is converted (not metered). Harmless when not capturing.
    void finish();
    // Ends capture and drops the partial buffer.
    void close();

    // Any thread.
    void setPcmHandler(std::shared_ptr<const AudioRecording::PcmHandler> handler);
    // The PCM so far behind kHeaderRoom bytes of room; empty when nothing was started.
    QByteArray takeRecording();

private:
    void readAvailable();
    void onStateChanged();
    void process(qsizetype frames, bool metered);
    void endLater();
    void release();

    qint64 m_maxPcmBytes;
    Outlets m_outlets;
    QAudioSource *m_source = nullptr;
    QIODevice *m_io = nullptr;
    // Set when capture ended inside a callback of the device, which may not be
    // destroyed there; nothing more is taken from it.
    bool m_ended = true;
    int m_channels = 0;
    int m_rate = 0;
    std::vector<float> m_buffer;
    qsizetype m_bufferedBytes = 0;
    std::vector<qint16> m_converted;
    PcmConverter m_converter;
    AudioMeter m_meter;
    qint64 m_capturedBytes = 0;

    std::mutex m_pcmMutex;
    QByteArray m_pcm;

    std::atomic<std::shared_ptr<const AudioRecording::PcmHandler>> m_pcmHandler;
};

} // namespace tavi
