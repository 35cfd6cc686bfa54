#include "Tavi_Ruved/account/store/AppDataStore.h"

#include "Tavi_Ruved/account/store/AppDataStoreParts.h"
#include "Tavi_Ruved/account/store/FirestoreClientError.h"
#include "platform/core/EventLog.h"

#include <algorithm>

using namespace Qt::StringLiterals;

namespace tavi {

using storeparts::describe;

namespace {

// A failure that sending the same write again cannot mend: the request itself is refused
// (a note deleted elsewhere, a refused id). Transport failures, time-outs, throttling,
// server errors and token trouble pass.
bool isLasting(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const FirestoreClientError &error) {
        if (error.kind() != FirestoreClientError::Kind::http)
            return true;
        const int status = error.status();
        return status >= 400 && status < 500 && status != 401 && status != 408 && status != 429;
    } catch (...) {
        return false;
    }
}

// A deletion of a note that is already gone has done what it was for.
bool isGoneAlready(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const FirestoreClientError &error) {
        return error.isHttp(404);
    } catch (...) {
        return false;
    }
}

} // namespace

// ---------------------------------------------------------------- note edits and their writes

void AppDataStore::updateNote(const RuvedNote &note, const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return;
    RuvedNote updated = note;
    updated.text = trimmed;
    QList<RuvedNote> notes = m_notes;
    const auto found = std::find_if(notes.begin(), notes.end(), [&](const RuvedNote &n) { return n.id == note.id; });
    if (found != notes.end()) {
        *found = updated;
        setNotes(notes);
    }
    queueNoteWrite(updated, false);
}

void AppDataStore::deleteNote(const RuvedNote &note)
{
    QList<RuvedNote> notes = m_notes;
    notes.removeIf([&note](const RuvedNote &other) { return other.id == note.id; });
    setNotes(notes);
    queueNoteWrite(note, true);
}

std::chrono::milliseconds AppDataStore::noteRetryDelay(int failures, std::chrono::milliseconds first,
                                                       std::chrono::milliseconds longest)
{
    std::chrono::milliseconds delay = std::min(first, longest);
    for (int i = 1; i < failures && delay < longest; ++i)
        delay = std::min(delay * 2, longest);
    return delay;
}

std::optional<AppDataStore::NoteWriteFailure> AppDataStore::noteWriteFailure() const
{
    if (m_noteWriteFailures.isEmpty())
        return std::nullopt;
    return m_noteWriteFailures.last();
}

void AppDataStore::queueNoteWrite(const RuvedNote &note, bool remove)
{
    const QString uid = signedInUID();
    if (uid.isEmpty()) {
        setErrorMessage(FirestoreClientError::notSignedIn().errorDescription());
        return;
    }
    auto entry = m_noteWrites.find(note.id);
    // A note on its way out stays deleted: a late edit of it must not cancel the deletion.
    if (entry != m_noteWrites.end() && entry->remove && !remove)
        return;
    if (entry == m_noteWrites.end())
        entry = m_noteWrites.insert(note.id, NoteWriteEntry());
    entry->note = note;
    entry->remove = remove;
    entry->version = ++m_noteWriteVersions;
    if (entry->running) {
        // A writer pausing after a failure tries again at once; one sending picks this
        // text up when its request is answered.
        entry->wake.cancel();
    } else {
        entry->running = true;
        launch(noteWriter(note.id, m_generation, uid), remove ? u"note_delete"_s : u"note_update"_s);
        Q_EMIT writeActivityChanged();
    }
    pendingNoteWritesMayHaveChanged();
}

QCoro::Task<> AppDataStore::noteWriter(QString id, quint64 generation, QString uid)
{
    QPointer<AppDataStore> self(this);
    const auto entry = [&]() -> NoteWriteEntry * {
        if (!self || generation != m_generation)
            return nullptr;
        const auto found = m_noteWrites.find(id);
        return found == m_noteWrites.end() ? nullptr : &*found;
    };
    const auto stop = [&](bool written) {
        if (written)
            m_noteWrites.remove(id);
        else if (NoteWriteEntry *current = entry())
            current->running = false;
        pendingNoteWritesMayHaveChanged();
        Q_EMIT writeActivityChanged();
    };

    for (;;) {
        const NoteWriteEntry *current = entry();
        if (!current)
            co_return;
        const RuvedNote note = current->note;
        const bool remove = current->remove;
        const quint64 version = current->version;

        std::exception_ptr failure;
        try {
            const Credentials credentials = co_await requireCredentials();
            if (!entry())
                co_return;
            // The note belongs to the account it was edited in; never send it to another.
            if (credentials.uid != uid || !m_client)
                throw FirestoreClientError::notSignedIn();
            if (remove)
                co_await m_client->deleteNote(uid, note.id, credentials.idToken);
            else
                co_await m_client->updateNote(uid, note, credentials.idToken);
        } catch (...) {
            failure = std::current_exception();
        }
        NoteWriteEntry *now = entry();
        if (!now)
            co_return;
        if (failure && remove && isGoneAlready(failure))
            failure = nullptr;

        if (!failure) {
            clearNoteWriteFailure(id);
            now->failures = 0;
            if (now->version == version) {
                stop(true);
                co_return;
            }
            continue;
        }

        const QString message = describe(failure);
        setErrorMessage(message);
        recordNoteWriteFailure(id, remove, message);
        const bool newerEdit = now->version != version;
        if (isLasting(failure) && !newerEdit) {
            // Sending it again would fail the same way; the next edit of the note tries anew.
            log::event(lcStore(), u"note_write_refused", {{u"error"_s, message}});
            stop(true);
            co_return;
        }
        if (m_finishing) {
            // Quitting gives each write one more try; what is left goes to the journal.
            stop(false);
            co_return;
        }
        if (newerEdit)
            continue;
        ++now->failures;
        now->wake = CancellationToken();
        const CancellationToken wake = now->wake;
        co_await sleepFor(noteRetryDelay(now->failures, m_options.noteRetryFirst, m_options.noteRetryLongest), wake);
    }
}

void AppDataStore::dropNoteWrites()
{
    for (const NoteWriteEntry &entry : std::as_const(m_noteWrites))
        entry.wake.cancel();
    m_noteWrites.clear();
    if (!m_noteWriteFailures.isEmpty()) {
        m_noteWriteFailures.clear();
        Q_EMIT noteWriteFailureChanged();
    }
    pendingNoteWritesMayHaveChanged();
    Q_EMIT writeActivityChanged();
}

void AppDataStore::recordNoteWriteFailure(const QString &id, bool deletion, const QString &message)
{
    const NoteWriteFailure failure{id, deletion, message};
    if (noteWriteFailure() == failure)
        return;
    m_noteWriteFailures.removeIf([&id](const NoteWriteFailure &f) { return f.noteID == id; });
    m_noteWriteFailures.append(failure);
    Q_EMIT noteWriteFailureChanged();
}

void AppDataStore::clearNoteWriteFailure(const QString &id)
{
    if (m_noteWriteFailures.removeIf([&id](const NoteWriteFailure &f) { return f.noteID == id; }) > 0)
        Q_EMIT noteWriteFailureChanged();
}

void AppDataStore::pendingNoteWritesMayHaveChanged()
{
    const bool pending = hasPendingNoteWrites();
    if (pending != m_lastPendingNoteWrites) {
        m_lastPendingNoteWrites = pending;
        Q_EMIT pendingNoteWritesChanged();
    }
    dropJournalWhenSaved();
}

QList<RuvedNote> AppDataStore::withPendingNoteWrites(QList<RuvedNote> notes) const
{
    for (auto entry = m_noteWrites.cbegin(); entry != m_noteWrites.cend(); ++entry) {
        const QString &id = entry.key();
        if (entry->remove) {
            notes.removeIf([&id](const RuvedNote &note) { return note.id == id; });
            continue;
        }
        for (RuvedNote &note : notes) {
            if (note.id == id)
                note.text = entry->note.text;
        }
    }
    return notes;
}

} // namespace tavi
