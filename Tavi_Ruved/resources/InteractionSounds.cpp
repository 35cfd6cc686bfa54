/*
 * Maps each cue name to its sound in the program's resources, building a new table on each call.
 */
#include "Tavi_Ruved/resources/InteractionSounds.h"

using namespace Qt::StringLiterals;

namespace tavi {

QHash<QString, QUrl> interactionSoundUrls()
{
    return {
        {u"Pop"_s, QUrl(u"qrc:/sounds/Pop.wav"_s)},
        {u"Tink"_s, QUrl(u"qrc:/sounds/Tink.wav"_s)},
    };
}

} // namespace tavi
