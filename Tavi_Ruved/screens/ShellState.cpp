/*
 * Holds the shell's current section and selected note, and emits a change signal only when a value
 * really differs. openNote sets the note before the section, so anything reacting to
 * selectionChanged already sees the new note.
 */
#include "Tavi_Ruved/screens/ShellState.h"

namespace tavi::screens {

void ShellState::setSelection(std::optional<AppSection> section)
{
    if (section == m_selection)
        return;
    m_selection = section;
    Q_EMIT selectionChanged();
}

void ShellState::setSelectedNoteID(std::optional<QString> id)
{
    if (id == m_selectedNoteID)
        return;
    m_selectedNoteID = std::move(id);
    Q_EMIT selectedNoteIDChanged();
}

void ShellState::openNote(const QString &id)
{
    setSelectedNoteID(id);
    setSelection(AppSection::notes);
}

} // namespace tavi::screens

#include "moc_ShellState.cpp"
