/*
 * Loads each named cue into its own QSoundEffect when the player is built and keeps the effects by
 * name. play, isReady and isPlaying look the name up and treat an unknown name as a cue that
 * cannot play.
 */
#include "platform/desktop/qt/QtSoundPlayer.h"

#include "platform/core/EventLog.h"

#include <QLoggingCategory>
#include <QSoundEffect>

Q_LOGGING_CATEGORY(lcSounds, "tavi.desktop.sounds")

using namespace Qt::StringLiterals;

namespace tavi::desktop {

QtSoundPlayer::QtSoundPlayer(const QHash<QString, QUrl> &cues, QObject *parent) : QObject(parent)
{
    for (auto it = cues.cbegin(); it != cues.cend(); ++it) {
        // Parented to the player, so the effects are deleted with it and the destructor needs no
        // body.
        auto *effect = new QSoundEffect(this);
        const QString name = it.key();
        // Captures the effect and name by value, so each connection reports its own cue. A failure
        // is logged before the signal goes out.
        connect(effect, &QSoundEffect::statusChanged, this, [this, effect, name] {
            if (effect->status() == QSoundEffect::Error)
                log::event(lcSounds(), u"sound_not_loaded",
                           {{u"name"_s, name}, {u"source"_s, effect->source().toString()}});
            Q_EMIT cueStatusChanged(name);
        });
        effect->setSource(it.value());
        m_effects.insert(name, effect);
    }
}

QtSoundPlayer::~QtSoundPlayer() = default;

void QtSoundPlayer::play(const QString &name)
{
    QSoundEffect *effect = m_effects.value(name);
    // Only a cue in Error is skipped, so a cue still loading is handed to QSoundEffect::play.
    if (!effect || effect->status() == QSoundEffect::Error)
        return;
    effect->play();
}

bool QtSoundPlayer::isReady(const QString &name) const
{
    const QSoundEffect *effect = m_effects.value(name);
    return effect && effect->status() == QSoundEffect::Ready;
}

bool QtSoundPlayer::isPlaying(const QString &name) const
{
    const QSoundEffect *effect = m_effects.value(name);
    return effect && effect->isPlaying();
}

} // namespace tavi::desktop

#include "moc_QtSoundPlayer.cpp"
