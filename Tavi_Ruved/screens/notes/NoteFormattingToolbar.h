#pragma once

#include "Tavi_Ruved/screens/notes/NoteFormatRequest.h"

#include <QWidget>

#include <functional>

class QToolButton;

namespace tavi::screens {

// The strip of formatting controls under the editor: the "Aa" menu (body, heading),
// bold, italic and the two lists. Each activation calls `apply` once; the toolbar keeps
// no state and never takes the focus, so the editor keeps its caret and selection.
class NoteFormattingToolbar : public QWidget {
    Q_OBJECT
public:
    static constexpr int controlSide = 30;

    using Apply = std::function<void(NoteFormatStyle)>;

    explicit NoteFormattingToolbar(Apply apply, QWidget *parent = nullptr);

    // The list shortcuts, active anywhere inside `scope`. Ctrl+Shift+8 arrives as Ctrl+*
    // on most layouts (and Ctrl+Shift+7 as Ctrl+&), so both forms are listened for.
    void installShortcuts(QWidget *scope);

    QToolButton *headingMenuButton() const { return m_headingMenu; }
    QWidget *button(NoteFormatStyle style) const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Apply m_apply;
    QToolButton *m_headingMenu;
    QList<QPair<NoteFormatStyle, QWidget *>> m_buttons;
};

} // namespace tavi::screens
