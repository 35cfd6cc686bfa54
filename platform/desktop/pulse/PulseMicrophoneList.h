#pragma once

#include "platform/desktop/MicrophoneList.h"
#include "platform/desktop/pulse/PulseConnection.h"

#include <chrono>

namespace tavi::desktop {

// The microphones as the sound server lists them, each call over a connection of its
// own, so that no call waits on another and none outlives its time-out.
class PulseMicrophoneList : public MicrophoneList {
public:
    // An empty `clientName` names the connections after the app.
    explicit PulseMicrophoneList(QString clientName = {},
                                 std::chrono::milliseconds timeout = PulseConnection::kDefaultTimeout);

    std::optional<QList<Microphone>> microphones() override;
    std::optional<Survey> survey() override;

private:
    const QString m_clientName;
    const std::chrono::milliseconds m_timeout;
};

} // namespace tavi::desktop
