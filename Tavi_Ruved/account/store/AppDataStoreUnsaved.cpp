#include "Tavi_Ruved/account/store/AppDataStore.h"

#include <algorithm>

namespace tavi {

// ---------------------------------------------------------------- what a sign-out would lose

int AppDataStore::unsavedNoteCount() const
{
    const auto notes = std::count_if(m_noteWrites.cbegin(), m_noteWrites.cend(),
                                     [](const NoteWriteEntry &entry) { return !(entry.create && entry.remove); });
    // A creation of an account signed out since is dropped when it answers: not this account's.
    const auto creations =
        std::count_if(m_creations.cbegin(), m_creations.cend(),
                      [this](const CreationText &creation) { return creation.generation == m_generation; });
    return static_cast<int>(notes + creations);
}

int AppDataStore::unsavedLibraryEditCount() const
{
    const auto unsaved = [this](const LibraryEdit &edit) {
        return edit.kind != LibraryEditKind::refresh && edit.generation == m_generation;
    };
    const auto queued = std::count_if(m_libraryQueue.cbegin(), m_libraryQueue.cend(), unsaved);
    return static_cast<int>(queued) + (m_libraryRunning && unsaved(*m_libraryRunning) ? 1 : 0);
}

} // namespace tavi
