/*
 * Records each requested cue name in call order instead of playing a sound.
 */
#pragma once

#include "platform/desktop/SoundPlayer.h"

#include <QStringList>

namespace tavi::desktop {

class FakeSoundPlayer : public SoundPlayer {
public:
    void play(const QString &name) override { m_played.append(name); }

    QStringList played() const { return m_played; }

private:
    QStringList m_played;
};

} // namespace tavi::desktop
