#pragma once

#include "Tavi_Ruved/screens/notes/NoteBlockKind.h"

#include <QList>
#include <QString>

namespace tavi::screens {

// A stretch of one paragraph's text with one pair of inline flags.
struct NoteRun {
    QString text;
    bool bold = false;
    bool italic = false;

    bool operator==(const NoteRun &) const = default;
};

// One markdown line as the editor shows it: its kind, the list marker shown before the
// text ("•\t", "3.\t"), and the text in runs. `indent` is the whitespace a nested list
// item had before its marker; it is written back so nesting survives an edit.
struct NoteParagraph {
    NoteBlockKind kind = NoteBlockKind::body;
    QString indent;
    QString marker;
    QList<NoteRun> runs;

    QString text() const;
    bool operator==(const NoteParagraph &) const = default;
};

} // namespace tavi::screens
