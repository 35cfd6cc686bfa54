/*
 * Converts between NoteBlockKind and its string form. The lookup tries each kind's string in turn,
 * so the two directions stay inverse and unknown strings give nullopt.
 */
#include "Tavi_Ruved/screens/notes/NoteBlockKind.h"

using namespace Qt::StringLiterals;

namespace tavi::screens {

QString rawValue(NoteBlockKind kind)
{
    switch (kind) {
    case NoteBlockKind::title: return u"title"_s;
    case NoteBlockKind::heading: return u"heading"_s;
    case NoteBlockKind::bullet: return u"bullet"_s;
    case NoteBlockKind::numbered: return u"numbered"_s;
    // body breaks out to the final return, so any value not listed also gives "body".
    case NoteBlockKind::body: break;
    }
    return u"body"_s;
}

std::optional<NoteBlockKind> noteBlockKind(const QString &raw)
{
    for (NoteBlockKind kind : {NoteBlockKind::title, NoteBlockKind::heading, NoteBlockKind::bullet,
                               NoteBlockKind::numbered, NoteBlockKind::body}) {
        if (rawValue(kind) == raw)
            return kind;
    }
    return std::nullopt;
}

} // namespace tavi::screens
