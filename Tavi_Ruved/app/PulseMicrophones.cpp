#include "Tavi_Ruved/app/PulseMicrophones.h"

#include "Tavi_Ruved/dictation/audio/AudioRecorder.h"
#include "platform/core/AppConfig.h"
#include "platform/desktop/pulse/PulseConnection.h"

using namespace Qt::StringLiterals;

namespace tavi {

QList<AudioInputDevice> pulseMicrophones()
{
    desktop::PulseConnection connection(config::appId() + u" microphone list"_s);
    const auto sources = connection.sources();
    QList<AudioInputDevice> devices;
    if (!sources)
        return devices;
    for (const desktop::PulseConnection::Source &source : *sources) {
        if (!source.isMonitor)
            devices.append(AudioInputDevice{source.name, source.description.isEmpty() ? source.name : source.description});
    }
    return AudioRecorder::orderedDevices(devices);
}

} // namespace tavi
