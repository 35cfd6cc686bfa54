#pragma once

#include <QtGlobal>

#include <functional>

namespace tavi::desktop {

// The desktop has no microphone permission; what stands for it is whether the sound
// server offers an input at all.
class MicrophoneAccess {
public:
    MicrophoneAccess() = default;
    Q_DISABLE_COPY_MOVE(MicrophoneAccess)
    virtual ~MicrophoneAccess() = default;

    // At least one input device is listed (monitors of outputs do not count). Never
    // waits on the sound server, so it is cheap enough to poll from the GUI thread.
    virtual bool isGranted() const = 0;
    // Called on the main thread whenever isGranted() may have changed, where the desktop
    // can tell; one handler, replaced by the next call, none after an empty one.
    using ChangeHandler = std::function<void()>;
    virtual void setChangeHandler(ChangeHandler handler) { Q_UNUSED(handler); }
    // Starts the desktop's sound settings; where none is known, tells the user what to
    // check instead.
    virtual void openSettings() = 0;
};

} // namespace tavi::desktop
