/*
 * Declares the painted list widget. setSections hands it the data and the selection, and
 * currentLayout exposes the cached geometry. The two signals report a completed left click on a
 * note and a context-menu request at a global position.
 */
#pragma once

#include "Tavi_Ruved/screens/notes/NoteListLayout.h"

#include <QWidget>

namespace tavi::screens {

// The painted sections of the notes list, as tall as its rows; it sits in a scroll area.
class NoteListView : public QWidget {
    Q_OBJECT
public:
    explicit NoteListView(QWidget *parent = nullptr);

    void setSections(QList<NoteDrafts::NoteSection> sections, std::optional<QString> selectedID);
    const NoteListLayout &currentLayout() const { return m_layout; }

    QSize sizeHint() const override;

Q_SIGNALS:
    void noteClicked(const tavi::RuvedNote &note);
    void contextMenuRequested(const tavi::RuvedNote &note, const QPoint &globalPos);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    void relayout();

    QList<NoteDrafts::NoteSection> m_sections;
    std::optional<QString> m_selectedID;
    NoteListLayout m_layout;
    // Set when the left button is pressed on a row; consumed by the next release.
    std::optional<QString> m_pressedID;
};

} // namespace tavi::screens
