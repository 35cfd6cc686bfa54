#pragma once

#include "Tavi_Ruved/services/RuvedNote.h"

#include <QDateTime>
#include <QList>
#include <QString>

// How the notes screen lists notes and splits a note into its title field and body.
namespace tavi::screens::NoteDrafts {

struct NoteSection {
    QString title;
    QList<RuvedNote> notes;
};

// A note as the editor holds it: the title field and the markdown body.
struct Draft {
    QString title;
    QString body;

    bool operator==(const Draft &) const = default;
};

// The notes whose text holds the trimmed query, ignoring case, in the store's order.
QList<RuvedNote> filteredNotes(const QList<RuvedNote> &notes, const QString &query);
// "Today", "Yesterday", "Previous 7 Days", "Earlier", by the local calendar at `now`;
// only the sections that hold a note.
QList<NoteSection> sections(const QList<RuvedNote> &notes, const QDateTime &now);
// The title field gets the first non-blank line as it is written (only spaces and tabs
// trimmed), so saving an untouched title never rewrites it; the body is what follows,
// without its leading blank lines.
Draft loadNote(const QString &text);
// The note text the title field and the body make together.
QString composedNoteText(const Draft &draft);

} // namespace tavi::screens::NoteDrafts
