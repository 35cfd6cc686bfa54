#pragma once

#include "Tavi_Ruved/screens/controls/FormMessage.h"
#include "Tavi_Ruved/screens/notes/NoteDrafts.h"

#include <QObject>
#include <QTimer>
#include <QUuid>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tavi::screens {

class NotesStore;
class ShellState;

// An edit is saved this long after the typing stops.
inline constexpr std::chrono::milliseconds kNoteAutosaveDelay{700};

struct NotesSessionTiming {
    std::chrono::milliseconds autosaveDelay = kNoteAutosaveDelay;
};

// Everything the notes screen knows and does, without its widgets: the search, the
// selection (kept in the shell's state), the note being edited as a title and a body,
// and saving it. The widgets only show it and report the user's edits.
//
// Nothing the user typed is dropped: leaving a note, deleting another one, a voice note
// arriving and the store finishing its writes at quit all save first. A new note is
// created once; typing while its creation runs never cancels it, and the creation's
// result saves what was typed since. A new note the store could not create yet is one
// it keeps: it is edited like any listed note, and stays selected once it is created.
// What is typed into the open note is written to it even while a read of the list older
// than the note leaves it out. A write the store could not make is shown until it is
// made, and a note the service refused for good says so on its own banner: nothing
// looks saved that is not.
class NotesSession : public QObject {
    Q_OBJECT
public:
    using Timing = NotesSessionTiming;
    using Clock = std::function<QDateTime()>;

    // The store must outlive every creation this session starts.
    NotesSession(NotesStore &store, ShellState &shell, Timing timing = {}, Clock now = {}, QObject *parent = nullptr);
    ~NotesSession() override;

    QList<RuvedNote> notes() const;
    QList<RuvedNote> filteredNotes() const;
    QList<NoteDrafts::NoteSection> sections() const;
    std::optional<QString> selectedID() const;
    std::optional<RuvedNote> selectedNote() const;

    QString query() const { return m_query; }
    void setQuery(const QString &query);

    QString titleDraft() const { return m_draft.title; }
    QString draft() const { return m_draft.body; }
    // The user's edits; each schedules the autosave.
    void editTitle(const QString &title);
    void editBody(const QString &body);
    QString composedNoteText() const { return NoteDrafts::composedNoteText(m_draft); }

    bool isCreatingNew() const { return m_isCreatingNew; }
    bool isCreatingNote() const { return m_isCreatingNote; }
    std::optional<FormMessage> saveMessage() const { return m_saveMessage; }
    // What the editor's banner shows: a failed creation, else the store's failed write.
    std::optional<FormMessage> bannerMessage() const;
    QUuid noteSessionID() const { return m_noteSessionID; }
    bool isAutosavePending() const { return m_autosave.isActive(); }

    void prepareOnAppear();
    void startNewNote();
    void selectNote(const RuvedNote &note);
    void deleteNote(const RuvedNote &note);
    // Saves the edited note now.
    void saveDraft();
    // The app ends without its event loop: the edited note's text not yet handed to the
    // store goes to it now, to be kept rather than sent. Changes nothing the screen shows.
    void keepDraftUnsent();
    void showCreatedNote(const std::optional<QString> &noteID);
    void scheduleAutosave();

Q_SIGNALS:
    // The list, the selection, the editing mode or the message changed.
    void changed();
    // A note was loaded or a new one started: the title and body are new.
    void draftsReplaced();

private:
    struct Creation;

    std::optional<RuvedNote> noteWithID(const QString &id) const;
    // The selected note as edits are written to it: as listed, or, when the list no longer
    // shows it, as the editor loaded and last saved it.
    std::optional<RuvedNote> noteToWrite() const;
    void writeNote(const RuvedNote &note, const QString &text);
    // Saves the draft into the note it belongs to; false when it is a new note's.
    bool saveDraftToNote(const QString &text);
    void setSelectedID(std::optional<QString> id);
    void loadNote(const RuvedNote &note);
    void replaceDrafts(NoteDrafts::Draft draft);
    void cancelAutosave();
    void autosaveNow();
    void startCreation(const QString &text, QUuid session, bool autosave);
    static QCoro::Task<> createDraftNote(QPointer<NotesSession> self, NotesStore *store, QString text,
                                         std::shared_ptr<Creation> creation);
    void finishCreation(const std::optional<RuvedNote> &created, const QString &error,
                        const std::shared_ptr<Creation> &creation);
    void followCreatedNote(const QString &pendingID, const QString &noteID);

    NotesStore &m_store;
    ShellState &m_shell;
    Timing m_timing;
    Clock m_now;
    QString m_query;
    NoteDrafts::Draft m_draft;
    // The user changed the drafts since they were loaded.
    bool m_edited = false;
    // The note the drafts were loaded from or created as, with the text last handed to the
    // store: a read of the list that began before it was made does not show it.
    std::optional<RuvedNote> m_editedNote;
    bool m_isCreatingNew = false;
    bool m_isCreatingNote = false;
    std::optional<FormMessage> m_saveMessage;
    QUuid m_noteSessionID = QUuid::createUuid();
    QTimer m_autosave;
    QString m_autosaveText;
    QUuid m_autosaveSession;
    std::shared_ptr<Creation> m_creation;
};

} // namespace tavi::screens
