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
    return !noteSending && m_creations.isEmpty() && !m_libraryQueueRunning;
}

QList<AppDataStore::LibraryEdit> AppDataStore::unsavedLibraryEdits(const QString &uid) const
{
    // Only what the user asked of this account: a journal's library was sent once already,
    // and an edit of an account that signed out meanwhile is nobody's now.
    const auto asked = [this, &uid](const LibraryEdit &edit) {
        return edit.kind != LibraryEditKind::restore && edit.kind != LibraryEditKind::refresh && edit.uid == uid &&
               edit.generation == m_generation;
    };
    QList<LibraryEdit> unsaved;
    if (m_finishing) {
        for (const LibraryEdit &edit : m_libraryAtQuit) {
            if (asked(edit) && m_libraryFailedWhileFinishing.contains(edit.sequence))
                unsaved.append(edit);
        }
    }
    if (m_libraryRunning && asked(*m_libraryRunning))
        unsaved.append(*m_libraryRunning);
    for (const LibraryEdit &edit : std::as_const(m_libraryQueue)) {
        if (asked(edit))
            unsaved.append(edit);
    }
    std::sort(unsaved.begin(), unsaved.end(),
              [](const LibraryEdit &a, const LibraryEdit &b) { return a.sequence < b.sequence; });
    return unsaved;
}

void AppDataStore::finishPendingWrites()
{
    const QString uid = signedInUID();
    m_finishing = true;
    m_journalTimer->stop();
    m_libraryFailedWhileFinishing.clear();
    m_libraryAtQuit = unsavedLibraryEdits(uid);
    Q_EMIT finishingWrites();

    // Writes pausing after a failure get their last try now.
    const QStringList ids = m_noteWrites.keys();
    for (const QString &id : ids) {
        NoteWriteEntry &entry = m_noteWrites[id];
        if (entry.running)
            entry.wake.cancel();
        else if (!entry.refused)
            startNoteWriter(id, false);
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
    keepUnsavedWrites(uid, unsavedLibraryEdits(uid));
}

void AppDataStore::keepUnsentWritesAtExit()
{
    m_exiting = true;
    Q_EMIT keepingUnsentEdits();
    const QString uid = signedInUID();
    keepUnsavedWrites(uid, unsavedLibraryEdits(uid));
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
    // A journal this run has not sent yet is kept under what follows, each time it is
    // written again.
    loadJournal(uid);
    const std::optional<UnsavedWrites> earlier = m_journalToReplay;
    if (earlier)
        writes.notes = earlier->notes;

    // The note writes are all the signed-in account's: a change of account drops them.
    for (auto entry = m_noteWrites.cbegin(); entry != m_noteWrites.cend(); ++entry) {
        if (entry->create && entry->remove)
            continue;
        const UnsavedWrites::Kind kind = entry->create   ? UnsavedWrites::Kind::create
                                         : entry->remove ? UnsavedWrites::Kind::remove
                                                         : UnsavedWrites::Kind::update;
        RuvedNote note = entry->note;
        if (entry->create)
            note.id.clear();
        writes.notes.append({kind, note});
    }
    for (const CreationText &creation : std::as_const(m_creations)) {
        if (creation.uid == uid && creation.generation == m_generation)
            writes.notes.append({UnsavedWrites::Kind::create, RuvedNote{{}, creation.text, {}}});
    }

    std::optional<UnsavedWrites::Library> library;
    if (earlier)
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
        if (m_journalOnDisk == uid)
            m_journalOnDisk.clear();
        return;
    }
    if (UnsavedWritesJournal::write(journalDirectory(), writes)) {
        m_journalOnDisk = uid;
        log::event(lcStore(), u"unsaved_writes_kept",
                   {{u"notes"_s, qint64(writes.notes.size())}, {u"library"_s, writes.library.has_value()}});
    }
}

void AppDataStore::journalSoon()
{
    if (m_finishing || m_exiting || (!hasPendingNoteWrites() && m_journalOnDisk.isEmpty()))
        return;
    // Within the delay of the first change, however many follow.
    if (!m_journalTimer->isActive())
        m_journalTimer->start();
}

void AppDataStore::journalNow()
{
    if (m_finishing || m_exiting)
        return;
    keepUnsavedWrites(signedInUID(), {});
}

void AppDataStore::journalTaken()
{
    if (!m_journalOnDisk.isEmpty())
        journalNow();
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
    // Sent only once the account is both loaded and published: writes started before the
    // session is published would be dropped by its publication.
    if (!m_journalToReplay || !m_auth || !m_auth->isSignedIn() || m_journalToReplay->uid != signedInUID() ||
        m_dataUID != m_journalToReplay->uid)
        return;
    const UnsavedWrites writes = *std::exchange(m_journalToReplay, std::nullopt);
    log::event(lcStore(), u"unsaved_writes_sent",
               {{u"notes"_s, qint64(writes.notes.size())}, {u"library"_s, writes.library.has_value()}});
    for (const UnsavedWrites::Note &entry : writes.notes) {
        switch (entry.kind) {
        case UnsavedWrites::Kind::update: {
            // The text overwrites what the service holds, as the save it stands for would have.
            QList<RuvedNote> notes = m_notes;
            QString held;
            for (RuvedNote &note : notes) {
                if (note.id == entry.note.id) {
                    held = note.text;
                    note.text = entry.note.text;
                }
            }
            setNotes(notes);
            RuvedNote note = entry.note;
            for (const RuvedNote &listed : std::as_const(m_notes)) {
                if (listed.id == note.id)
                    note.createdAt = listed.createdAt;
            }
            queueNoteWrite(note, false, held);
            break;
        }
        case UnsavedWrites::Kind::remove: deleteNote(entry.note); break;
        case UnsavedWrites::Kind::create:
            if (!entry.note.text.trimmed().isEmpty())
                keepNewNote(entry.note.text.trimmed(), entry.note.createdAt.isValid() ? entry.note.createdAt : now(),
                            std::nullopt);
            break;
        }
    }
    if (writes.library) {
        // Sent this once: written whole later, it would undo what changed since.
        LibraryEdit restore{LibraryEditKind::restore, {}, {}, m_generation, writes.uid};
        restore.lists = *writes.library;
        enqueueLibraryEdit(std::move(restore));
    }
    // On disk now: the note writes until each is taken, and no longer the library.
    keepUnsavedWrites(writes.uid, {});
}

} // namespace tavi
