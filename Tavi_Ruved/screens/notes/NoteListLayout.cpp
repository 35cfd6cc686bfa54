/*
 * Computes, from the top down, the rectangles the list view needs: each section's title, the panel
 * behind its rows, the rows themselves and 1-pixel dividers. The view then paints and hit-tests
 * from these rectangles without measuring anything again. Example with two unselected notes in the
 * first section: the title spans y 0 to 15, rows start at 22, so row 1 covers 22 to 90, the
 * divider sits at 90, row 2 covers 91 to 159, and the panel spans 22 to 159. The next section's
 * title starts at 175.
 */
#include "Tavi_Ruved/screens/notes/NoteListLayout.h"

#include "Tavi_Ruved/screens/notes/NoteListRow.h"

namespace tavi::screens {

NoteListLayout NoteListLayout::layoutSections(const QList<NoteDrafts::NoteSection> &sections, qreal width,
                                              const std::optional<QString> &selectedID)
{
    NoteListLayout layout;
    qreal y = 0;
    for (qsizetype s = 0; s < sections.size(); ++s) {
        if (s > 0)
            y += sectionSpacing;
        layout.titles.append({QRectF(titleInset, y, width - titleInset, titleHeight), sections[s].title});
        y += titleHeight + titleGap;
        const qreal panelTop = y;
        const QList<RuvedNote> &notes = sections[s].notes;
        for (qsizetype i = 0; i < notes.size(); ++i) {
            // A std::nullopt selection matches no id, so every row stays unselected.
            const bool selected = selectedID == notes[i].id;
            layout.rows.append({QRectF(0, y, width, NoteListRow::height), notes[i], selected});
            y += NoteListRow::height;
            const bool last = i == notes.size() - 1;
            // The divider below row i is skipped when row i or row i+1 is the selected one.
            if (!last && !selected && selectedID != notes[i + 1].id) {
                layout.dividers.append(QRectF(dividerInset, y, width - dividerInset, 1));
                y += 1;
            }
        }
        layout.panels.append(QRectF(0, panelTop, width, y - panelTop));
    }
    layout.height = y;
    return layout;
}

// Returns the first row whose rect contains the point; a point over a title or a gap between
// sections matches no row.
const NoteListLayout::Row *NoteListLayout::rowAt(const QPointF &point) const
{
    for (const Row &row : rows) {
        if (row.rect.contains(point))
            return &row;
    }
    return nullptr;
}

} // namespace tavi::screens
