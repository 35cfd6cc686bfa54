#pragma once

#include "Tavi_Ruved/screens/notes/NoteDrafts.h"

#include <QRectF>

#include <optional>

namespace tavi::screens {

// Where the list column draws its sections: the titles, the panels, the rows and the
// hairlines between rows, at a given width, from the top.
struct NoteListLayout {
    static constexpr int sectionSpacing = 16;
    static constexpr int titleHeight = 15;
    static constexpr int titleGap = 7;
    static constexpr int titleInset = 4;
    static constexpr int dividerInset = 52;

    struct Title {
        QRectF rect;
        QString text;
    };
    struct Row {
        QRectF rect;
        RuvedNote note;
        bool selected = false;
    };

    QList<Title> titles;
    QList<QRectF> panels;
    QList<Row> rows;
    QList<QRectF> dividers;
    qreal height = 0;

    // No divider after a section's last row, nor on either side of the selected row.
    static NoteListLayout layoutSections(const QList<NoteDrafts::NoteSection> &sections, qreal width,
                                         const std::optional<QString> &selectedID);

    // The row under a point, if any.
    const Row *rowAt(const QPointF &point) const;
};

} // namespace tavi::screens
