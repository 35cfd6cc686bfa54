/*
 * An in-memory notes store for tests, in which createNote can be paused as a coroutine until the
 * test decides its outcome. Each held creation gets a shared Held object, queued in m_held.
 * completeCreation, failCreation and refuseCreation each take the oldest one, record the outcome
 * and emit settled, which resumes the waiting createNote. A creation that fails but is kept stays
 * listed under a pending id until createKeptNote gives it a note id and reports the mapping.
 * Updates and deletions apply at once; holdWrites only counts them as pending until finishWrites.
 */
#include "Tavi_Ruved/screens/notes/fake/FakeNotesStore.h"

#include "Tavi_Ruved/services/TaviBackendError.h"

#include <QCoroSignal>

#include <stdexcept>

using namespace Qt::StringLiterals;

namespace tavi::screens {

// Carries the outcome the test chose for one held creation. The coroutine keeps its own shared_ptr
// to it, so it stays alive after the release methods take it out of m_held.
class FakeNotesStore::Held : public QObject {
    Q_OBJECT
public:
    std::optional<QString> failure;
    bool keep = false;
Q_SIGNALS:
    void settled();
};

FakeNotesStore::~FakeNotesStore() = default;

void FakeNotesStore::setNotes(QList<RuvedNote> notes)
{
    m_notes = std::move(notes);
    Q_EMIT notesChanged();
}

QCoro::Task<RuvedNote> FakeNotesStore::createNote(QString text, std::function<bool()> shown)
{
    Q_UNUSED(shown); // a refusal is thrown whoever shows it

    // Empty or whitespace-only text throws before anything is recorded, so creations lists only
    // accepted texts.
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        throw TaviBackendError::emptyResult();
    creations.append(trimmed);
    if (holdCreations) {
        auto held = std::make_shared<Held>();
        m_held.append(held);
        // While suspended, m_creating keeps hasPendingWrites true even though nothing is listed
        // yet.
        ++m_creating;
        Q_EMIT pendingWritesChanged();
        // Resumes only when one of the three release methods emits settled. They take the first
        // entry of m_held, so held creations are released oldest first.
        co_await qCoro(held.get(), &Held::settled);
        --m_creating;
        // Only failCreation sets keep. The note is listed first under its own counter, so the
        // first kept note is "pending-1" even if "note-1" already exists, and the caller gets a
        // note instead of an exception.
        if (held->failure && held->keep) {
            const RuvedNote kept{u"pending-%1"_s.arg(m_nextPending++), trimmed, now};
            m_kept.append(kept.id);
            m_notes.prepend(kept);
            setWriteFailure(WriteFailure{false, *held->failure});
            Q_EMIT notesChanged();
            Q_EMIT pendingWritesChanged();
            co_return kept;
        }
        // Only refuseCreation takes this path: nothing is listed, and pendingWritesChanged is
        // still emitted because m_creating just dropped.
        if (held->failure) {
            Q_EMIT pendingWritesChanged();
            throw std::runtime_error(held->failure->toStdString());
        }
    }
    // Reached directly when nothing is held, or after completeCreation; the first such note is
    // "note-1".
    const RuvedNote note{u"note-%1"_s.arg(m_nextId++), trimmed, now};
    m_notes.prepend(note);
    Q_EMIT notesChanged();
    Q_EMIT pendingWritesChanged();
    co_return note;
}

void FakeNotesStore::completeCreation()
{
    // With no held creation, each release call does nothing.
    if (m_held.isEmpty())
        return;
    const std::shared_ptr<Held> held = m_held.takeFirst();
    Q_EMIT held->settled();
}

void FakeNotesStore::failCreation(const QString &message)
{
    if (m_held.isEmpty())
        return;
    const std::shared_ptr<Held> held = m_held.takeFirst();
    held->failure = message;
    held->keep = true;
    Q_EMIT held->settled();
}

void FakeNotesStore::refuseCreation(const QString &message)
{
    if (m_held.isEmpty())
        return;
    const std::shared_ptr<Held> held = m_held.takeFirst();
    held->failure = message;
    Q_EMIT held->settled();
}

void FakeNotesStore::createKeptNote()
{
    if (m_kept.isEmpty())
        return;
    // The mapping in m_created lets createdNoteID answer for the old pending id after the list
    // shows only the new one. The write failure is cleared even when more kept notes remain.
    const QString pendingID = m_kept.takeFirst();
    const QString noteID = u"note-%1"_s.arg(m_nextId++);
    m_created.insert(pendingID, noteID);
    for (RuvedNote &stored : m_notes) {
        if (stored.id == pendingID)
            stored.id = noteID;
    }
    setWriteFailure(std::nullopt);
    Q_EMIT notesChanged();
    Q_EMIT pendingNoteCreated(pendingID, noteID);
    Q_EMIT pendingWritesChanged();
}

std::optional<QString> FakeNotesStore::createdNoteID(const QString &pendingID) const
{
    const auto found = m_created.constFind(pendingID);
    return found == m_created.cend() ? std::nullopt : std::optional(*found);
}

void FakeNotesStore::updateNote(const RuvedNote &note, const QString &text)
{
    // The update is recorded with its untrimmed text, but the listed note stores the trimmed text.
    updates.append({note.id, text});
    for (RuvedNote &stored : m_notes) {
        if (stored.id == note.id)
            stored.text = text.trimmed();
    }
    if (holdWrites) {
        ++m_pendingWrites;
        Q_EMIT pendingWritesChanged();
    }
    Q_EMIT notesChanged();
}

void FakeNotesStore::deleteNote(const RuvedNote &note)
{
    deletions.append(note.id);
    // An id that is not listed is still recorded as a deletion and still emits notesChanged.
    m_notes.removeIf([&](const RuvedNote &stored) { return stored.id == note.id; });
    if (holdWrites) {
        ++m_pendingWrites;
        Q_EMIT pendingWritesChanged();
    }
    Q_EMIT notesChanged();
}

void FakeNotesStore::keepNewNoteUnsent(const QString &text, const QString &creationText)
{
    keptUnsent.append({text, creationText});
}

std::optional<QString> FakeNotesStore::refusal(const QString &noteID) const
{
    const auto found = m_refusals.constFind(noteID);
    return found == m_refusals.cend() ? std::nullopt : std::optional(*found);
}

void FakeNotesStore::setRefusal(const QString &noteID, const QString &message)
{
    // Refusals are announced through writeFailureChanged, though m_failure itself is untouched.
    m_refusals.insert(noteID, message);
    Q_EMIT writeFailureChanged();
}

void FakeNotesStore::setWriteFailure(std::optional<WriteFailure> failure)
{
    m_failure = std::move(failure);
    Q_EMIT writeFailureChanged();
}

void FakeNotesStore::finishWrites()
{
    // Only held updates and deletions are cleared; held or kept creations keep hasPendingWrites
    // true.
    m_pendingWrites = 0;
    Q_EMIT pendingWritesChanged();
}

} // namespace tavi::screens

#include "FakeNotesStore.moc"

#include "moc_FakeNotesStore.cpp"
