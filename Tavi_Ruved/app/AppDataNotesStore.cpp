/*
 * Adapts the account's data store to the notes screen. Each call forwards to the store, and the
 * store's note signals are relayed as the screen's own. Write failures are split in two. A refused
 * write belongs to one note and is found by that note's ID. Any other failure is reported as the
 * screen's single current failure.
 */
#include "Tavi_Ruved/app/AppDataNotesStore.h"

#include "Tavi_Ruved/account/store/AppDataStore.h"

namespace tavi {

AppDataNotesStore::AppDataNotesStore(AppDataStore &store, QObject *parent) : NotesStore(parent), m_store(store)
{
    connect(&store, &AppDataStore::notesChanged, this, &NotesStore::notesChanged);
    connect(&store, &AppDataStore::pendingNoteWritesChanged, this, &NotesStore::pendingWritesChanged);
    connect(&store, &AppDataStore::noteWriteFailureChanged, this, &NotesStore::writeFailureChanged);
    connect(&store, &AppDataStore::finishingWrites, this, &NotesStore::finishingWrites);
    connect(&store, &AppDataStore::pendingNoteCreated, this, &NotesStore::pendingNoteCreated);
    // Asked from the process's last words: no event is processed any more.
    connect(&store, &AppDataStore::keepingUnsentEdits, this, &NotesStore::keepingUnsentEdits, Qt::DirectConnection);
}

QList<RuvedNote> AppDataNotesStore::notes() const
{
    return m_store.notes();
}

QCoro::Task<RuvedNote> AppDataNotesStore::createNote(QString text, std::function<bool()> shown)
{
    // The store receives the negation of the screen's callback, and a missing callback counts as
    // false. The lambda therefore returns true when there is no callback or when the callback says
    // false.
    return m_store.saveNewNote(std::move(text), [shown = std::move(shown)] { return !shown || !shown(); });
}

std::optional<QString> AppDataNotesStore::createdNoteID(const QString &pendingID) const
{
    return m_store.createdNoteID(pendingID);
}

void AppDataNotesStore::updateNote(const RuvedNote &note, const QString &text)
{
    m_store.updateNote(note, text);
}

void AppDataNotesStore::deleteNote(const RuvedNote &note)
{
    m_store.deleteNote(note);
}

void AppDataNotesStore::keepNewNoteUnsent(const QString &text, const QString &creationText)
{
    m_store.keepNewNoteUnsent(text, creationText);
}

bool AppDataNotesStore::hasPendingWrites() const
{
    return m_store.hasPendingNoteWrites();
}

std::optional<screens::NotesStore::WriteFailure> AppDataNotesStore::writeFailure() const
{
    const QList<AppDataStore::NoteWriteFailure> failures = m_store.noteWriteFailures();
    // Walks the list from the end, so the latest failure that was not refused wins. For example,
    // failures [A, refused B, C] report C, and [A, refused B] report A.
    for (auto failure = failures.crbegin(); failure != failures.crend(); ++failure) {
        if (!failure->refused)
            return WriteFailure{failure->deletion, failure->message};
    }
    return std::nullopt;
}

std::optional<QString> AppDataNotesStore::refusal(const QString &noteID) const
{
    const QList<AppDataStore::NoteWriteFailure> failures = m_store.noteWriteFailures();
    // Returns the first refused failure for this note. Failures for other notes, and failures that
    // were not refused, are ignored, and with none left the result is empty.
    for (const AppDataStore::NoteWriteFailure &failure : failures) {
        if (failure.refused && failure.noteID == noteID)
            return failure.message;
    }
    return std::nullopt;
}

} // namespace tavi

#include "moc_AppDataNotesStore.cpp"
