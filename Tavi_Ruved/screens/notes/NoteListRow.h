#pragma once

#include "Tavi_Ruved/services/RuvedNote.h"

#include <QLocale>
#include <QRectF>

class QPainter;

namespace tavi::screens {

// One note in the list: icon tile, title, preview, date and chevron, with the
// highlight of the note being edited. Painted by the list, which handles the clicks.
class NoteListRow {
public:
    static constexpr int height = 68;
    static constexpr int horizontalPadding = 10;
    static constexpr int tileSide = 34;
    static constexpr int spacing = 10;

    // The highlight of a selected row inside its rect.
    static QRectF selectionRect(const QRectF &row) { return row.adjusted(4, 3, -4, -3); }
    static void paint(QPainter &painter, const QRectF &row, const RuvedNote &note, bool selected,
                      const QLocale &locale = QLocale());
    // The note's creation time as the row shows it: "Mar 31, 2026, 9:05 AM" in English.
    static QString dateText(const QDateTime &createdAt, const QLocale &locale = QLocale());
};

} // namespace tavi::screens
