#pragma once

#include <QtGlobal>

#include <chrono>

namespace tavi::desktop {

// Silences other programs' sound while a dictation records and brings it back after.
// Neither call reports failure: sound that cannot be muted simply keeps playing. Both
// return at once and take effect in call order. Main thread only.
class SystemAudioMuter {
public:
    SystemAudioMuter() = default;
    Q_DISABLE_COPY_MOVE(SystemAudioMuter)
    virtual ~SystemAudioMuter() = default;

    // While already muted this does nothing, so a second mute can never record the
    // silence as the state to come back to.
    virtual void mute() = 0;
    // Restores exactly what mute() silenced, where it still exists; nothing when not muted.
    virtual void restore() = 0;
    // The same for a process that is ending without its event loop: returns once the
    // sound is back or `timeout` has passed, whichever is first.
    virtual void restoreWithin(std::chrono::milliseconds timeout)
    {
        Q_UNUSED(timeout);
        restore();
    }
    // At launch: undoes a mute that a previous run left behind when it ended without
    // restoring (a crash), so the user's sound does not stay off.
    virtual void repairLeftoverMute() = 0;
};

} // namespace tavi::desktop
