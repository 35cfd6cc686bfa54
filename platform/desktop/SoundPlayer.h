#pragma once

#include <QString>

namespace tavi::desktop {

// Short interaction cues: "Pop" when a recording starts, "Tink" when it ends.
class SoundPlayer {
public:
    SoundPlayer() = default;
    Q_DISABLE_COPY_MOVE(SoundPlayer)
    virtual ~SoundPlayer() = default;

    // Returns at once. A name without a sound plays nothing.
    virtual void play(const QString &name) = 0;
};

} // namespace tavi::desktop
