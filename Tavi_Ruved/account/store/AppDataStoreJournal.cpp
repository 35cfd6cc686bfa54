#include "Tavi_Ruved/account/store/AppDataStore.h"

#include "Tavi_Ruved/account/store/AppDataStoreParts.h"
#include "platform/core/EventLog.h"

#include <QEventLoop>
#include <QTimer>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace tavi {

using storeparts::describe;

// ---------------------------------------------------------------- quitting and the journal

bool AppDataStore::writesSettled() const
{
    const bool noteSending = std::any_of(m_noteWrites.cbegin(), m_noteWrites.cend(),
                                         [](const NoteWriteEntry &entry) { return entry.running; });
    return !noteSending && m_creationTexts.isEmpty() && !m_libraryQueueRunning;
}

void AppDataStore::finishPendingWrites()
{
    const QString uid = signedInUID();
    m_finishing = true;
    m_libraryFailedWhileFinishing.clear();
    Q_EMIT finishingWrites();

    QList<LibraryEdit> libraryAtQuit;
    if (m_libraryRunning)
        libraryAtQuit.append(*m_libraryRunning);
    libraryAtQuit += m_libraryQueue;
    // Writes pausing after a failure get their last try now.
    for (auto entry = m_noteWrites.begin(); entry != m_noteWrites.end(); ++entry) {
        if (entry->running) {
            entry->wake.cancel();
        } else {
            entry->running = true;
            launch(noteWriter(entry.key(), m_generation, uid), u"note_write"_s);
        }
    }

    if (!writesSettled()) {
        QEventLoop loop;
        QPointer<AppDataStore> self(this);
        const auto check = [&loop, self] {
            if (!self || self->writesSettled())
                loop.quit();
        };
        // Looked at once the code that signalled has run on: a finished creation hands
        // its note's newer text to a write in the same breath.
        connect(this, &AppDataStore::writeActivityChanged, &loop,
                [&loop, check] { QTimer::singleShot(0, &loop, check); });
        connect(this, &QObject::destroyed, &loop, &QEventLoop::quit);
        QTimer::singleShot(m_options.quitWriteWait, &loop, &QEventLoop::quit);
        loop.exec();
        if (!self)
            return;
    }

    QList<LibraryEdit> unsavedLibrary;
    for (const LibraryEdit &edit : std::as_const(libraryAtQuit)) {
        const bool stillWaiting =
            (m_libraryRunning && m_libraryRunning->sequence == edit.sequence) ||
            std::any_of(m_libraryQueue.cbegin(), m_libraryQueue.cend(),
                        [&edit](const LibraryEdit &queued) { return queued.sequence == edit.sequence; });
        if (stillWaiting || m_libraryFailedWhileFinishing.contains(edit.sequence))
            unsavedLibrary.append(edit);
    }
    keepUnsavedWrites(uid, unsavedLibrary);
}

QString AppDataStore::journalDirectory() const
{
    return m_options.journalDirectory.isEmpty() ? UnsavedWritesJournal::defaultDirectory() : m_options.journalDirectory;
}

void AppDataStore::keepUnsavedWrites(const QString &uid, const QList<LibraryEdit> &unsavedLibraryEdits)
{
    if (uid.isEmpty())
        return;
    UnsavedWrites writes;
    writes.uid = uid;
    // A journal this run has not read yet (or not sent yet) is kept under what follows.
    std::optional<UnsavedWrites> earlier;
    if (m_journalLoadedFor != uid)
        earlier = UnsavedWritesJournal::read(journalDirectory(), uid);
    else
        earlier = m_journalToReplay;
    if (earlier)
        writes.notes = earlier->notes;

    for (auto entry = m_noteWrites.cbegin(); entry != m_noteWrites.cend(); ++entry)
        writes.notes.append({entry->remove ? UnsavedWrites::Kind::remove : UnsavedWrites::Kind::update, entry->note});
    for (const QString &text : std::as_const(m_creationTexts))
        writes.notes.append({UnsavedWrites::Kind::create, RuvedNote{{}, text, {}}});
    for (const QString &text : std::as_const(m_unsavedCreations))
        writes.notes.append({UnsavedWrites::Kind::create, RuvedNote{{}, text, {}}});

    std::optional<UnsavedWrites::Library> library = m_unsavedLibrary;
    if (!library && earlier)
        library = earlier->library;
    if (!unsavedLibraryEdits.isEmpty() && m_dataUID == uid) {
        // The lists the edits would have saved, made from the last lists read.
        QList<TaviPhrase> phrases = library ? library->phrases : m_phrases;
        QStringList dictionary = library ? library->dictionary : m_dictionary;
        bool changed = false;
        for (const LibraryEdit &edit : unsavedLibraryEdits)
            changed = applyLibraryEdit(edit, phrases, dictionary, dictionary) || changed;
        if (changed)
            library = UnsavedWrites::Library{phrases, dictionary};
    }
    writes.library = library;

    if (writes.isEmpty()) {
        UnsavedWritesJournal::remove(journalDirectory(), uid);
        return;
    }
    if (UnsavedWritesJournal::write(journalDirectory(), writes)) {
        log::event(lcStore(), u"unsaved_writes_kept",
                   {{u"notes"_s, qint64(writes.notes.size())}, {u"library"_s, writes.library.has_value()}});
    }
}

void AppDataStore::loadJournal(const QString &uid)
{
    if (m_journalLoadedFor == uid)
        return;
    m_journalLoadedFor = uid;
    m_journalToReplay = UnsavedWritesJournal::read(journalDirectory(), uid);
}

void AppDataStore::replayJournal()
{
    if (!m_journalToReplay || m_journalToReplay->uid != signedInUID() || m_dataUID != m_journalToReplay->uid)
        return;
    const UnsavedWrites writes = *std::exchange(m_journalToReplay, std::nullopt);
    m_journalUID = writes.uid;
    log::event(lcStore(), u"unsaved_writes_sent",
               {{u"notes"_s, qint64(writes.notes.size())}, {u"library"_s, writes.library.has_value()}});
    for (const UnsavedWrites::Note &entry : writes.notes) {
        switch (entry.kind) {
        case UnsavedWrites::Kind::update: {
            // The text overwrites what the service holds, as the save it stands for would have.
            QList<RuvedNote> notes = m_notes;
            for (RuvedNote &note : notes) {
                if (note.id == entry.note.id)
                    note.text = entry.note.text;
            }
            setNotes(notes);
            RuvedNote note = entry.note;
            for (const RuvedNote &listed : std::as_const(m_notes)) {
                if (listed.id == note.id)
                    note.createdAt = listed.createdAt;
            }
            queueNoteWrite(note, false);
            break;
        }
        case UnsavedWrites::Kind::remove: deleteNote(entry.note); break;
        case UnsavedWrites::Kind::create:
            launch(replayCreation(entry.note.text, m_generation), u"note_creation"_s);
            break;
        }
    }
    if (writes.library) {
        m_unsavedLibrary = writes.library;
        LibraryEdit restore{LibraryEditKind::restore, {}, {}, m_generation, writes.uid};
        restore.lists = *writes.library;
        enqueueLibraryEdit(std::move(restore));
    }
    dropJournalWhenSaved();
}

QCoro::Task<> AppDataStore::replayCreation(QString text, quint64 generation)
{
    QPointer<AppDataStore> self(this);
    try {
        co_await createNote(text);
    } catch (...) {
        if (self && generation == m_generation) {
            // Kept for the journal of the next quit, and the user told.
            m_unsavedCreations.append(text);
            setErrorMessage(describe(std::current_exception()));
        }
    }
    if (self)
        dropJournalWhenSaved();
}

void AppDataStore::dropJournalWhenSaved()
{
    if (m_journalUID.isEmpty() || m_finishing || hasPendingNoteWrites() || !m_unsavedCreations.isEmpty() ||
        m_unsavedLibrary)
        return;
    UnsavedWritesJournal::remove(journalDirectory(), m_journalUID);
    m_journalUID.clear();
}

} // namespace tavi
