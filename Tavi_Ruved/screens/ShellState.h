#pragma once

#include "Tavi_Ruved/screens/AppSection.h"

#include <QObject>

#include <optional>

namespace tavi::screens {

// The shell's navigation, shared with the screens that move it: the section shown and
// the note the notes screen selects. Setting a value it already holds sends nothing.
class ShellState : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    std::optional<AppSection> selection() const { return m_selection; }
    void setSelection(std::optional<AppSection> section);

    std::optional<QString> selectedNoteID() const { return m_selectedNoteID; }
    void setSelectedNoteID(std::optional<QString> id);

    // The note first, then the section, so the notes screen is built with its note.
    void openNote(const QString &id);

Q_SIGNALS:
    void selectionChanged();
    void selectedNoteIDChanged();

private:
    std::optional<AppSection> m_selection = AppSection::dashboard;
    std::optional<QString> m_selectedNoteID;
};

} // namespace tavi::screens
