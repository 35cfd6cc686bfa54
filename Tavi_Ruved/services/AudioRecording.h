#pragma once

#include "Tavi_Ruved/services/AudioInputDevice.h"
#include "Tavi_Ruved/services/AudioMeterSample.h"

#include <QByteArray>
#include <QList>
#include <QObject>

#include <QCoroTask>

#include <functional>

namespace tavi {

// The microphone recorder as the controller sees it: one recording at a time,
// 16-bit mono PCM at 24000 Hz, returned as WAV when it stops.
class AudioRecording : public QObject {
    Q_OBJECT
public:
    struct Recording {
        QByteArray wav;
        double seconds = 0;
    };

    // Receives each new piece of PCM on the audio thread, while recording. It must not
    // block and must not touch objects of the main thread.
    using PcmHandler = std::function<void(const QByteArray &pcm)>;

    using QObject::QObject;

    // Set before start(); the handler stays until replaced.
    virtual void setOnPCM(PcmHandler handler) = 0;

    // Records from the device with this unique id, or the default input when empty.
    // Throws AudioRecorderError, also when a discard called the start off: a start that
    // returns leaves the recorder recording. Starting while recording changes nothing.
    virtual QCoro::Task<> start(QString preferredDeviceId) = 0;

    // Ends the recording and returns it; throws AudioRecorderError (empty under 0.25 s).
    virtual Recording stop() = 0;

    // Ends a recording and drops it; harmless when nothing records.
    virtual void discard() = 0;

    virtual bool isRecording() const = 0;

    virtual QList<AudioInputDevice> availableInputDevices() const = 0;

    virtual QCoro::Task<bool> requestMicrophonePermission() = 0;

Q_SIGNALS:
    // Meter readings, on the main thread; one zero reading after a discard.
    void meter(const tavi::AudioMeterSample &sample);
    // The recording reached its length cap and capture stopped; the owner ends it as if
    // the user had pressed stop.
    void recordingLimitReached();
    // The microphone or the sound server went away and capture stopped. What was
    // captured until then is kept; the owner ends the recording as at the length cap,
    // and says why once the text is in.
    void microphoneLost();
};

} // namespace tavi
