#pragma once

#include <QString>

namespace tavi::screens {

// How a note's markdown reads in a list: its title line and a one-line preview.
class NoteText {
public:
    // The first line that is not blank, without a "Title:" label or markdown marks at
    // either end, at most 100 characters; "Note" when nothing is left.
    static QString title(const QString &text);
    // The lines after the title line, trimmed, without heading, list and emphasis marks,
    // blank lines skipped, joined by a blank; empty when there are none.
    static QString preview(const QString &text);
};

} // namespace tavi::screens
