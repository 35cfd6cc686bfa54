/*
 * Gives a paragraph's plain text: its marker, then each run's text in order.
 */
#include "Tavi_Ruved/screens/notes/NoteParagraph.h"

namespace tavi::screens {

QString NoteParagraph::text() const
{
    QString text = marker;
    for (const NoteRun &run : runs)
        text += run.text;
    return text;
}

} // namespace tavi::screens
