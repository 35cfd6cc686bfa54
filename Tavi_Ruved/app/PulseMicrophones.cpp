/*
 * Lists capture devices for the settings page, taken either from a given microphone list or from a
 * new PulseAudio list made on each call. Each is labelled by its description or id and ordered by
 * the recorder.
 */
#include "Tavi_Ruved/app/PulseMicrophones.h"

#include "Tavi_Ruved/dictation/audio/AudioRecorder.h"
#include "platform/desktop/pulse/PulseMicrophoneList.h"

namespace tavi {

QList<AudioInputDevice> settingsMicrophones(desktop::MicrophoneList &microphones)
{
    const auto listed = microphones.microphones();
    QList<AudioInputDevice> devices;
    // A failed query gives an empty list rather than an error.
    if (!listed)
        return devices;
    for (const desktop::MicrophoneList::Microphone &microphone : *listed)
        devices.append(
            AudioInputDevice{microphone.id, microphone.description.isEmpty() ? microphone.id : microphone.description});
    return AudioRecorder::orderedDevices(devices);
}

QList<AudioInputDevice> pulseMicrophones()
{
    // A fresh list per call, so every refresh queries the sound server again.
    desktop::PulseMicrophoneList microphones;
    return settingsMicrophones(microphones);
}

} // namespace tavi
