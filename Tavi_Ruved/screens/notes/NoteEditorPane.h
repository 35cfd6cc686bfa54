#pragma once

#include "Tavi_Ruved/screens/controls/FormMessage.h"
#include "Tavi_Ruved/screens/notes/NoteFormattingToolbar.h"

#include <QWidget>

#include <optional>

class QLineEdit;
class QToolButton;

namespace tavi::screens {

class MarkdownNoteEditor;
class MessageBanner;
class NoteRecordButton;

// The right side of the notes screen: the title field with the record button and the
// "More" menu, the save message, the body editor and the formatting bar. It holds no
// state; the workspace fills and wires it.
class NoteEditorPane : public QWidget {
    Q_OBJECT
public:
    static constexpr int headerHeight = 62;
    static constexpr int formattingBarHeight = 46;

    explicit NoteEditorPane(QWidget *parent = nullptr);

    QLineEdit *titleField() const { return m_title; }
    NoteRecordButton *recordButton() const { return m_record; }
    QToolButton *moreButton() const { return m_more; }
    MarkdownNoteEditor *editor() const { return m_editor; }
    NoteFormattingToolbar *toolbar() const { return m_toolbar; }
    MessageBanner *banner() const { return m_banner; }
    QWidget *header() const { return m_header; }
    QWidget *formattingBar() const { return m_bar; }

    void setMessage(const std::optional<FormMessage> &message);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QWidget *m_header;
    QLineEdit *m_title;
    NoteRecordButton *m_record;
    QToolButton *m_more;
    QWidget *m_bannerRow;
    MessageBanner *m_banner;
    MarkdownNoteEditor *m_editor;
    QWidget *m_bar;
    NoteFormattingToolbar *m_toolbar;
};

} // namespace tavi::screens
