#include "Tavi_Ruved/screens/notes/NotesSession.h"

#include "Tavi_Ruved/services/TaviBackendError.h"
#include "Tavi_Ruved/screens/ShellState.h"
#include "Tavi_Ruved/screens/notes/NotesStore.h"
#include "platform/core/Tasks.h"

#include <QPointer>

using namespace Qt::StringLiterals;

namespace tavi::screens {

// One creation in flight. When the user leaves the new note before it finishes, the
// text they typed meanwhile waits here for the created note.
struct NotesSession::Creation {
    QUuid session;
    QString text; // what the creation was started with
    bool autosave = false;
    std::optional<QString> leftBehind;
};

NotesSession::NotesSession(NotesStore &store, ShellState &shell, Timing timing, Clock now, QObject *parent)
    : QObject(parent),
      m_store(store),
      m_shell(shell),
      m_timing(timing),
      m_now(now ? std::move(now) : Clock([] { return QDateTime::currentDateTime(); }))
{
    m_autosave.setSingleShot(true);
    m_autosave.setInterval(m_timing.autosaveDelay);
    connect(&m_autosave, &QTimer::timeout, this, &NotesSession::autosaveNow);
    connect(&m_store, &NotesStore::notesChanged, this, &NotesSession::changed);
    connect(&m_store, &NotesStore::writeFailureChanged, this, &NotesSession::changed);
    connect(&m_store, &NotesStore::finishingWrites, this, &NotesSession::saveDraft);
    connect(&m_store, &NotesStore::keepingUnsentEdits, this, &NotesSession::keepDraftUnsent, Qt::DirectConnection);
    connect(&m_store, &NotesStore::pendingNoteCreated, this, &NotesSession::followCreatedNote);
}

NotesSession::~NotesSession() = default;

QList<RuvedNote> NotesSession::notes() const
{
    return m_store.notes();
}

QList<RuvedNote> NotesSession::filteredNotes() const
{
    return NoteDrafts::filteredNotes(notes(), m_query);
}

QList<NoteDrafts::NoteSection> NotesSession::sections() const
{
    return NoteDrafts::sections(filteredNotes(), m_now());
}

std::optional<QString> NotesSession::selectedID() const
{
    return m_shell.selectedNoteID();
}

std::optional<FormMessage> NotesSession::bannerMessage() const
{
    if (m_saveMessage)
        return m_saveMessage;
    if (const std::optional<QString> id = selectedID()) {
        if (std::optional<QString> reason = m_store.refusal(*id)) {
            // The sentence ends here whether or not the service's own reason ends with a stop.
            while (reason->endsWith(u'.'))
                reason->chop(1);
            return FormMessage{
                tr("The service refused this note: %1. It stays on this computer until you delete it.").arg(*reason),
                true};
        }
    }
    const std::optional<NotesStore::WriteFailure> failure = m_store.writeFailure();
    if (!failure)
        return std::nullopt;
    const QString text = failure->deletion ? tr("The note isn't deleted yet: %1") : tr("Your note isn't saved yet: %1");
    return FormMessage{text.arg(failure->message), true};
}

std::optional<RuvedNote> NotesSession::noteWithID(const QString &id) const
{
    for (const RuvedNote &note : notes()) {
        if (note.id == id)
            return note;
    }
    return std::nullopt;
}

std::optional<RuvedNote> NotesSession::selectedNote() const
{
    const std::optional<QString> id = selectedID();
    return id ? noteWithID(*id) : std::nullopt;
}

std::optional<RuvedNote> NotesSession::noteToWrite() const
{
    if (std::optional<RuvedNote> selected = selectedNote())
        return selected;
    // Left out by a read older than the note, or deleted elsewhere: what is typed into it
    // is still written to it, and the store tells when the service no longer has it.
    const std::optional<QString> id = selectedID();
    if (id && m_editedNote && m_editedNote->id == *id)
        return m_editedNote;
    return std::nullopt;
}

void NotesSession::writeNote(const RuvedNote &note, const QString &text)
{
    m_store.updateNote(note, text);
    m_editedNote = RuvedNote{note.id, text.trimmed(), note.createdAt};
}

void NotesSession::setQuery(const QString &query)
{
    if (query == m_query)
        return;
    m_query = query;
    Q_EMIT changed();
}

void NotesSession::editTitle(const QString &title)
{
    if (title == m_draft.title)
        return;
    m_draft.title = title;
    m_edited = true;
    scheduleAutosave();
}

void NotesSession::editBody(const QString &body)
{
    if (body == m_draft.body)
        return;
    m_draft.body = body;
    m_edited = true;
    scheduleAutosave();
}

void NotesSession::setSelectedID(std::optional<QString> id)
{
    m_shell.setSelectedNoteID(std::move(id));
}

void NotesSession::replaceDrafts(NoteDrafts::Draft draft)
{
    m_draft = std::move(draft);
    m_edited = false;
    Q_EMIT draftsReplaced();
}

void NotesSession::loadNote(const RuvedNote &note)
{
    m_editedNote = note;
    replaceDrafts(NoteDrafts::loadNote(note.text));
}

void NotesSession::cancelAutosave()
{
    m_autosave.stop();
}

void NotesSession::followCreatedNote(const QString &pendingID, const QString &noteID)
{
    // The drafts stay: they are the note's text, and what was typed since is still to save.
    if (m_editedNote && m_editedNote->id == pendingID)
        m_editedNote->id = noteID;
    if (selectedID() != pendingID)
        return;
    setSelectedID(noteID);
    Q_EMIT changed();
}

void NotesSession::prepareOnAppear()
{
    // A kept new note created while the screen was away.
    if (const std::optional<QString> id = selectedID()) {
        if (const std::optional<QString> created = m_store.createdNoteID(*id))
            setSelectedID(*created);
    }
    const QList<RuvedNote> all = notes();
    if (const std::optional<RuvedNote> selected = selectedNote()) {
        loadNote(*selected);
        m_isCreatingNew = false;
    } else if (!selectedID()) {
        if (!all.isEmpty()) {
            setSelectedID(all.first().id);
            loadNote(all.first());
        } else {
            m_isCreatingNew = true;
        }
    } else if (all.isEmpty()) {
        m_isCreatingNew = true;
    }
    Q_EMIT changed();
}

bool NotesSession::saveDraftToNote(const QString &text)
{
    const std::optional<RuvedNote> note = noteToWrite();
    if (!note)
        return false;
    // A note the user has not touched is never rewritten: its title line may hold marks or
    // a blank line after it that the two fields do not keep.
    if (m_edited && note->text != text.trimmed())
        writeNote(*note, text);
    return true;
}

void NotesSession::saveDraft()
{
    cancelAutosave();
    const QString text = composedNoteText();
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || saveDraftToNote(text) || !m_isCreatingNew)
        return;
    if (!m_isCreatingNote) {
        startCreation(text, m_noteSessionID, false);
        return;
    }
    // This very note is being created: its creation saves the newer text when it is done.
    if (m_creation && m_creation->session == m_noteSessionID)
        m_creation->leftBehind = text;
}

void NotesSession::keepDraftUnsent()
{
    const QString text = composedNoteText();
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || saveDraftToNote(text) || !m_isCreatingNew)
        return;
    // A creation of this very note on its way stands for it with the newer text.
    const bool creating = m_isCreatingNote && m_creation && m_creation->session == m_noteSessionID;
    m_store.keepNewNoteUnsent(text, creating ? m_creation->text : QString());
}

void NotesSession::startNewNote()
{
    saveDraft();
    m_noteSessionID = QUuid::createUuid();
    setSelectedID(std::nullopt);
    m_editedNote.reset();
    replaceDrafts({});
    m_isCreatingNew = true;
    m_saveMessage.reset();
    Q_EMIT changed();
}

void NotesSession::selectNote(const RuvedNote &note)
{
    saveDraft();
    m_noteSessionID = QUuid::createUuid();
    setSelectedID(note.id);
    loadNote(note);
    m_isCreatingNew = false;
    m_saveMessage.reset();
    Q_EMIT changed();
}

void NotesSession::deleteNote(const RuvedNote &note)
{
    // The edit of the note being deleted goes with it; any other note's edit is kept.
    if (selectedID() == note.id)
        cancelAutosave();
    else
        saveDraft();
    m_store.deleteNote(note);
    const QList<RuvedNote> left = notes();
    if (!left.isEmpty()) {
        setSelectedID(left.first().id);
        loadNote(left.first());
        m_isCreatingNew = false;
    } else {
        startNewNote();
    }
    m_saveMessage.reset();
    Q_EMIT changed();
}

void NotesSession::showCreatedNote(const std::optional<QString> &noteID)
{
    if (!noteID)
        return;
    saveDraft();
    m_noteSessionID = QUuid::createUuid();
    setSelectedID(noteID);
    if (const std::optional<RuvedNote> created = noteWithID(*noteID))
        loadNote(*created);
    m_isCreatingNew = false;
    m_saveMessage.reset();
    Q_EMIT changed();
}

void NotesSession::scheduleAutosave()
{
    cancelAutosave();
    const QString text = composedNoteText();
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return;
    if (const std::optional<RuvedNote> selected = noteToWrite(); selected && (!m_edited || selected->text == trimmed))
        return;
    m_autosaveText = text;
    m_autosaveSession = m_noteSessionID;
    m_autosave.start();
}

void NotesSession::autosaveNow()
{
    if (const std::optional<RuvedNote> selected = noteToWrite()) {
        writeNote(*selected, m_autosaveText);
        return;
    }
    // A creation in flight saves what was typed meanwhile when it is done.
    if (m_isCreatingNew && !m_isCreatingNote)
        startCreation(m_autosaveText, m_autosaveSession, true);
}

void NotesSession::startCreation(const QString &text, QUuid session, bool autosave)
{
    m_isCreatingNote = true;
    m_creation = std::make_shared<Creation>(Creation{session, text, autosave, std::nullopt});
    Q_EMIT changed();
    launch(createDraftNote(QPointer<NotesSession>(this), &m_store, text, m_creation), u"note creation"_s);
}

QCoro::Task<> NotesSession::createDraftNote(QPointer<NotesSession> self, NotesStore *store, QString text,
                                            std::shared_ptr<Creation> creation)
{
    std::optional<RuvedNote> created;
    QString error;
    try {
        // The editor shows a refusal beside the text only while it is still on this new note.
        const auto shown = [self, creation] {
            return self && self->m_noteSessionID == creation->session && self->m_isCreatingNew && !self->selectedID();
        };
        QCoro::Task<RuvedNote> request = store->createNote(text, shown);
        created = co_await std::move(request);
    } catch (const TaviBackendError &failure) {
        error = failure.errorDescription();
    } catch (const std::exception &failure) {
        error = QString::fromUtf8(failure.what());
    }
    if (self) {
        self->finishCreation(created, error, creation);
        co_return;
    }
    // The screen is gone; the text typed into the new note after its creation began is
    // still the user's.
    if (created && creation->leftBehind && creation->leftBehind->trimmed() != created->text)
        store->updateNote(*created, *creation->leftBehind);
}

void NotesSession::finishCreation(const std::optional<RuvedNote> &created, const QString &error,
                                  const std::shared_ptr<Creation> &creation)
{
    if (m_creation == creation)
        m_creation.reset();
    m_isCreatingNote = false;
    if (!created) {
        m_saveMessage = FormMessage{error, true};
        Q_EMIT changed();
        return;
    }
    const bool adopt = m_noteSessionID == creation->session && !selectedID() && m_isCreatingNew;
    if (adopt) {
        setSelectedID(created->id);
        m_editedNote = created;
        m_isCreatingNew = false;
    }
    // Text the user typed and left while the note was being created is saved at once.
    if (creation->leftBehind && creation->leftBehind->trimmed() != created->text)
        m_store.updateNote(*created, *creation->leftBehind);
    if (adopt || (m_isCreatingNew && !selectedID())) {
        // What was typed since the creation began: into this note once adopted, or into
        // a newer new note whose autosave found this creation running.
        scheduleAutosave();
    }
    if (creation->autosave)
        m_saveMessage.reset();
    Q_EMIT changed();
}

} // namespace tavi::screens

#include "moc_NotesSession.cpp"
