#pragma once

#include "Tavi_Ruved/screens/SectionScreen.h"
#include "Tavi_Ruved/screens/notes/NoteShare.h"
#include "Tavi_Ruved/screens/notes/NotesSession.h"

class QAbstractButton;
class QLabel;
class QLineEdit;
class QMenu;
class QScrollArea;

namespace tavi::screens {

class EmptyState;
class NoteEditorPane;
class NoteListView;
class NoteRecording;
class NotesStore;
class ShellState;

struct NotesWorkspaceOptions {
    NotesSession::Timing timing;
    NotesSession::Clock now;
    NoteShare share = NoteShare::desktop();
};

// The notes section: the list column (header with the count and the new-note button,
// search, the dated sections) beside the editor pane. Its state lives in a NotesSession;
// this widget shows it and hands it the user's actions.
class NotesWorkspace : public SectionScreen {
    Q_OBJECT
public:
    static constexpr int listWidth = 292;
    static constexpr int listPadding = 20;

    using Options = NotesWorkspaceOptions;

    NotesWorkspace(NotesStore &store, NoteRecording &recording, ShellState &shell, Options options = {},
                   QWidget *parent = nullptr);
    ~NotesWorkspace() override;

    void aboutToLeave() override;

    NotesSession &session() const { return *m_session; }
    NoteEditorPane *pane() const { return m_pane; }
    NoteListView *list() const { return m_list; }
    QLabel *countLabel() const { return m_count; }
    QLineEdit *searchField() const { return m_search; }
    QAbstractButton *newNoteButton() const { return m_newNote; }
    EmptyState *emptyState() const { return m_empty; }

    // The menus as the user opens them, for the note given.
    QMenu *rowMenu(const RuvedNote &note, QWidget *parent);
    QMenu *shareMenu(const RuvedNote &note, QWidget *parent);

private:
    void sync();
    void syncRecordButton();
    void showDrafts();
    void rebuildMoreMenu();
    void emailNote(const RuvedNote &note);
    void saveNoteAsMarkdown(const RuvedNote &note);

    NoteRecording &m_recording;
    NoteShare m_share;
    NotesSession *m_session;
    QLabel *m_count;
    QAbstractButton *m_newNote;
    QLineEdit *m_search;
    EmptyState *m_empty;
    QScrollArea *m_scroll;
    NoteListView *m_list;
    NoteEditorPane *m_pane;
};

} // namespace tavi::screens
