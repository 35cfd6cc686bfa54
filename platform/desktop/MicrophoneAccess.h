#pragma once

#include <QtGlobal>

namespace tavi::desktop {

// The desktop has no microphone permission; what stands for it is whether the sound
// server offers an input at all.
class MicrophoneAccess {
public:
    MicrophoneAccess() = default;
    Q_DISABLE_COPY_MOVE(MicrophoneAccess)
    virtual ~MicrophoneAccess() = default;

    // At least one input device is listed (monitors of outputs do not count). Nothing is
    // opened to find out, so this is cheap enough to poll.
    virtual bool isGranted() const = 0;
    // Starts the desktop's sound settings; where none is known, tells the user what to
    // check instead.
    virtual void openSettings() = 0;
};

} // namespace tavi::desktop
