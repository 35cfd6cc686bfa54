#pragma once

#include "platform/desktop/SystemAudioMuter.h"
#include "platform/desktop/pulse/PulseConnection.h"

#include <QString>

#include <chrono>

class QThread;

namespace tavi::desktop {

// Mutes the other programs' playback streams on the sound server, rather than the
// output device, so this app's own cues stay audible. Only streams that were playing
// unmuted are touched, and only those are unmuted again; streams that start while muted
// are muted as well. Until everything is restored, what was muted is kept in a small
// state file, so that a run which ends without restoring is repaired at the next launch.
// The server is spoken to on a thread of the muter's own, in call order.
class PulseAudioMuter final : public SystemAudioMuter {
public:
    // How long quitting may hold up the GUI for the streams to be restored; whatever is
    // left then is repaired at the next launch.
    static constexpr std::chrono::milliseconds kShutdownTimeout{500};
    // How soon a stream whose unmute failed is tried again.
    static constexpr std::chrono::milliseconds kRetryInterval{2000};

    // $XDG_STATE_HOME (or ~/.local/state) / <app id> / muted-streams.json
    static QString defaultStateFilePath();

    explicit PulseAudioMuter(QString stateFilePath = defaultStateFilePath(),
                             std::chrono::milliseconds serverTimeout = PulseConnection::kDefaultTimeout,
                             std::chrono::milliseconds shutdownTimeout = kShutdownTimeout,
                             std::chrono::milliseconds retryInterval = kRetryInterval);
    // Restores what is still muted before returning (bounded by the shutdown time-out).
    ~PulseAudioMuter() override;

    void mute() override;
    void restore() override;
    void restoreWithin(std::chrono::milliseconds timeout) override;
    void repairLeftoverMute() override;

private:
    class Worker;

    std::chrono::milliseconds m_shutdownTimeout;
    QThread *m_thread = nullptr;
    Worker *m_worker = nullptr;
};

} // namespace tavi::desktop
