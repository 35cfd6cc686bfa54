/*
 * Maps a dictation phase to the overlay's status line. Only the cleaning phase looks at the
 * target, and idle, recording, success and failed all fall to the generic text.
 */
#include "Tavi_Ruved/dictation/DictationPhase.h"

using namespace Qt::StringLiterals;

namespace tavi {

QString statusText(const DictationPhase &phase, DictationTarget target)
{
    switch (phase.kind()) {
    case DictationPhase::Kind::cleaning:
        return target == DictationTarget::instruction ? u"Creating text…"_s : u"Cleaning up…"_s;
    case DictationPhase::Kind::transcribing: return u"Transcribing…"_s;
    case DictationPhase::Kind::inserting: return u"Inserting…"_s;
    default: return u"Processing…"_s;
    }
}

} // namespace tavi
