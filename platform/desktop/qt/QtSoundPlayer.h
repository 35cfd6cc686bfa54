#pragma once

#include "platform/desktop/SoundPlayer.h"

#include <QHash>
#include <QObject>
#include <QUrl>

class QSoundEffect;

namespace tavi::desktop {

// Plays short WAV cues through the sound server. Each cue is decoded once, when the
// player is made, so a press never waits for a file. Main thread only.
class QtSoundPlayer : public QObject, public SoundPlayer {
    Q_OBJECT
public:
    explicit QtSoundPlayer(const QHash<QString, QUrl> &cues, QObject *parent = nullptr);
    ~QtSoundPlayer() override;

    // A cue still loading plays as soon as it is ready; a name without a cue, or one
    // that failed to load, plays nothing.
    void play(const QString &name) override;

    // The cue is decoded and can play at once.
    bool isReady(const QString &name) const;
    bool isPlaying(const QString &name) const;

Q_SIGNALS:
    // A cue finished loading, successfully or not.
    void cueStatusChanged(const QString &name);

private:
    QHash<QString, QSoundEffect *> m_effects;
};

} // namespace tavi::desktop
