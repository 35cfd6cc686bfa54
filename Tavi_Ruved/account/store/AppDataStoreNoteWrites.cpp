#include "Tavi_Ruved/account/store/AppDataStore.h"

#include "Tavi_Ruved/account/store/AppDataStoreParts.h"
#include "Tavi_Ruved/account/store/FirestoreClientError.h"
#include "platform/core/EventLog.h"

#include <QUuid>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace tavi {

using storeparts::describe;
using storeparts::isLasting;

bool storeparts::isLasting(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const FirestoreClientError &error) {
        if (error.kind() != FirestoreClientError::Kind::http)
            return true;
        // 409 is the service's contention: the same write succeeds once the other is done.
        const int status = error.status();
        return status >= 400 && status < 500 && status != 401 && status != 408 && status != 409 && status != 429;
    } catch (...) {
        return false;
    }
}

namespace {

// A document id never holds a slash, so no id of the service's can be taken for one of these.
const QString kPendingPrefix = u"pending/"_s;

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
    // A kept new note is listed under the service's id once created, whatever id the edit names.
    if (const std::optional<QString> created = createdNoteID(note.id))
        updated.id = *created;
    QList<RuvedNote> notes = m_notes;
    const auto found = std::find_if(notes.begin(), notes.end(), [&](const RuvedNote &n) { return n.id == updated.id; });
    const QString held = found != notes.end() ? found->text : QString();
    // Nobody is shown the list any more once the app ends.
    if (found != notes.end() && !m_exiting) {
        *found = updated;
        setNotes(notes);
    }
    queueNoteWrite(updated, false, held);
}

void AppDataStore::deleteNote(const RuvedNote &note)
{
    RuvedNote deleted = note;
    if (const std::optional<QString> created = createdNoteID(note.id))
        deleted.id = *created;
    QList<RuvedNote> notes = m_notes;
    notes.removeIf([&deleted](const RuvedNote &other) { return other.id == deleted.id; });
    setNotes(notes);
    queueNoteWrite(deleted, true);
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

bool AppDataStore::isPendingNoteID(const QString &id)
{
    return id.startsWith(kPendingPrefix);
}

std::optional<QString> AppDataStore::createdNoteID(const QString &pendingID) const
{
    const auto found = m_createdNoteIDs.constFind(pendingID);
    return found == m_createdNoteIDs.cend() ? std::nullopt : std::optional(*found);
}

void AppDataStore::queueNoteWrite(RuvedNote note, bool remove, const QString &held)
{
    const QString uid = signedInUID();
    if (uid.isEmpty() && m_exiting)
        return;
    if (uid.isEmpty()) {
        recordNoteWriteFailure(note.id, remove, FirestoreClientError::notSignedIn().errorDescription());
        return;
    }
    // An edit made under the pending id after the note was created goes to the note.
    if (const std::optional<QString> created = createdNoteID(note.id))
        note.id = *created;
    const bool creation = isPendingNoteID(note.id);
    auto entry = m_noteWrites.find(note.id);
    // A note on its way out stays deleted: a late edit of it must not cancel the deletion.
    if (entry != m_noteWrites.end() && entry->remove && !remove)
        return;
    if (entry == m_noteWrites.end()) {
        // A kept new note given up on is not created by a deletion; an edit tries anew.
        if (creation && remove)
            return;
        entry = m_noteWrites.insert(note.id, NoteWriteEntry());
        entry->create = creation;
        entry->held = held;
    }
    entry->note = note;
    entry->remove = remove;
    entry->version = ++m_noteWriteVersions;
    entry->refused = false;
    // Kept for the journal that ends the process; a writer on its way never sends it.
    if (m_exiting)
        return;
    if (entry->running) {
        // A writer pausing after a failure tries again at once; one sending picks this
        // text up when its request is answered.
        entry->wake.cancel();
    } else {
        startNoteWriter(note.id, false);
    }
    pendingNoteWritesMayHaveChanged();
}

void AppDataStore::startNoteWriter(const QString &id, bool pauseFirst)
{
    const auto entry = m_noteWrites.find(id);
    if (entry == m_noteWrites.end())
        return;
    entry->running = true;
    const QString name = entry->create ? u"note_create"_s : entry->remove ? u"note_delete"_s : u"note_update"_s;
    launch(noteWriter(id, m_generation, signedInUID(), pauseFirst), name);
    Q_EMIT writeActivityChanged();
}

RuvedNote AppDataStore::keepNewNote(const QString &text, const QDateTime &createdAt,
                                    const std::optional<QString> &failure, bool refused)
{
    const RuvedNote note{kPendingPrefix + QUuid::createUuid().toString(QUuid::WithoutBraces), text, createdAt};
    if (!m_exiting) {
        QList<RuvedNote> notes = m_notes;
        notes.prepend(note);
        setNotes(notes);
    }
    NoteWriteEntry &entry = *m_noteWrites.insert(note.id, NoteWriteEntry());
    entry.note = note;
    entry.create = true;
    entry.version = ++m_noteWriteVersions;
    entry.refused = refused;
    if (failure) {
        entry.failures = 1;
        recordNoteWriteFailure(note.id, false, *failure, refused);
    }
    // Quitting journals it; its next try is at the next launch.
    if (!m_finishing && !m_exiting && !refused)
        startNoteWriter(note.id, failure.has_value());
    pendingNoteWritesMayHaveChanged();
    return note;
}

void AppDataStore::keepNewNoteUnsent(const QString &text, const QString &creationText)
{
    const QString trimmed = text.trimmed();
    const QString uid = signedInUID();
    if (trimmed.isEmpty() || uid.isEmpty() || (!m_dataUID.isEmpty() && m_dataUID != uid))
        return;
    const QString started = creationText.trimmed();
    for (CreationText &creation : m_creations) {
        if (!started.isEmpty() && creation.text == started && creation.uid == uid &&
            creation.generation == m_generation) {
            creation.text = trimmed;
            return;
        }
    }
    keepNewNote(trimmed, now(), std::nullopt);
}

void AppDataStore::adoptCreatedNote(const QString &pendingID, const RuvedNote &created)
{
    m_createdNoteIDs.insert(pendingID, created.id);
    clearNoteWriteFailure(pendingID);
    QList<RuvedNote> notes = m_notes;
    // A reload that read the service after it made the note and before its answer came
    // lists it already; the kept one holds the latest text and stands for both.
    if (std::any_of(notes.cbegin(), notes.cend(), [&pendingID](const RuvedNote &note) { return note.id == pendingID; }))
        notes.removeIf([&created](const RuvedNote &note) { return note.id == created.id; });
    for (RuvedNote &note : notes) {
        if (note.id == pendingID) {
            note.id = created.id;
            note.createdAt = created.createdAt;
        }
    }
    setNotes(notes);
    noteWriteTaken(TakenNoteWrite::Kind::create, created.id, created.text);
    log::event(lcStore(), u"kept_note_created", {});
    Q_EMIT pendingNoteCreated(pendingID, created.id);
}

QCoro::Task<> AppDataStore::noteWriter(QString id, quint64 generation, QString uid, bool pauseFirst)
{
    QPointer<AppDataStore> self(this);
    const auto entry = [&]() -> NoteWriteEntry * {
        if (!self || generation != m_generation)
            return nullptr;
        const auto found = m_noteWrites.find(id);
        return found == m_noteWrites.end() ? nullptr : &*found;
    };
    const auto stop = [&](bool written) {
        if (written) {
            m_noteWrites.remove(id);
            journalTaken();
        } else if (NoteWriteEntry *current = entry())
            current->running = false;
        pendingNoteWritesMayHaveChanged();
        Q_EMIT writeActivityChanged();
    };

    if (pauseFirst) {
        if (NoteWriteEntry *current = entry()) {
            current->wake = CancellationToken();
            const CancellationToken wake = current->wake;
            co_await sleepFor(noteRetryDelay(current->failures, m_options.noteRetryFirst, m_options.noteRetryLongest),
                              wake);
        }
    }
    for (;;) {
        const NoteWriteEntry *current = entry();
        if (!current)
            co_return;
        const RuvedNote note = current->note;
        const bool remove = current->remove;
        const bool create = current->create;
        const quint64 version = current->version;
        if (create && remove) {
            // Deleted before the service ever had it.
            clearNoteWriteFailure(id);
            stop(true);
            co_return;
        }

        std::exception_ptr failure;
        std::optional<RuvedNote> created;
        try {
            const Credentials credentials = co_await requireCredentials();
            if (!entry())
                co_return;
            // The note belongs to the account it was edited in; never send it to another.
            if (credentials.uid != uid || !m_client)
                throw FirestoreClientError::notSignedIn();
            if (create)
                created = co_await m_client->createNote(uid, note.text, credentials.idToken);
            else if (remove)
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

        if (created) {
            // From now on the note is the service's: later edits update it, and it is
            // never created again.
            NoteWriteEntry next = *now;
            m_noteWrites.remove(id);
            const QString pendingID = id;
            id = created->id;
            next.create = false;
            next.failures = 0;
            next.note.id = created->id;
            next.note.createdAt = created->createdAt;
            next.held = created->text;
            const bool more = next.version != version;
            if (more)
                m_noteWrites.insert(id, next);
            adoptCreatedNote(pendingID, *created);
            // A journal still holding the creation would create the note again.
            journalTaken();
            if (!more) {
                pendingNoteWritesMayHaveChanged();
                Q_EMIT writeActivityChanged();
                co_return;
            }
            continue;
        }
        if (!failure) {
            noteWriteTaken(remove ? TakenNoteWrite::Kind::remove : TakenNoteWrite::Kind::update, id, note.text);
            clearNoteWriteFailure(id);
            now->failures = 0;
            if (now->version == version) {
                stop(true);
                co_return;
            }
            now->held = note.text;
            continue;
        }

        // The Notes banner shows it; the shared message is left to what no retry mends.
        const QString message = describe(failure);
        const bool newerEdit = now->version != version;
        const bool refused = isLasting(failure) && !newerEdit;
        // A kept new note exists nowhere else: refused, it stays listed and journaled
        // until the user deletes it.
        recordNoteWriteFailure(id, remove, message, refused && create);
        if (refused) {
            // Sending it again would fail the same way; the next edit of the note tries anew.
            log::event(lcStore(), u"note_write_refused", {{u"error"_s, message}});
            now->refused = create;
            stop(!create);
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

void AppDataStore::recordNoteWriteFailure(const QString &id, bool deletion, const QString &message, bool refused)
{
    const NoteWriteFailure failure{id, deletion, message, refused};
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
    if (m_exiting)
        return;
    const bool pending = hasPendingNoteWrites();
    if (pending != m_lastPendingNoteWrites) {
        m_lastPendingNoteWrites = pending;
        Q_EMIT pendingNoteWritesChanged();
    }
    journalSoon();
}

void AppDataStore::noteWriteTaken(TakenNoteWrite::Kind kind, const QString &id, const QString &text)
{
    if (m_noteReads > 0)
        m_takenWhileRead.append({++m_takenNoteWrites, kind, id, text});
}

QList<RuvedNote> AppDataStore::withPendingNoteWrites(QList<RuvedNote> notes) const
{
    QList<RuvedNote> kept;
    for (auto entry = m_noteWrites.cbegin(); entry != m_noteWrites.cend(); ++entry) {
        const QString &id = entry.key();
        if (entry->create) {
            if (!entry->remove)
                kept.append(entry->note);
            continue;
        }
        if (entry->remove) {
            notes.removeIf([&id](const RuvedNote &note) { return note.id == id; });
            continue;
        }
        for (RuvedNote &note : notes) {
            if (note.id == id)
                note.text = entry->note.text;
        }
    }
    // New notes not created yet come first, newest first.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const RuvedNote &a, const RuvedNote &b) { return a.createdAt > b.createdAt; });
    return kept + notes;
}

} // namespace tavi
