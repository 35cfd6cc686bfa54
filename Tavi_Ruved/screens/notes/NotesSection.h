#pragma once

#include "Tavi_Ruved/screens/SectionContext.h"
#include "Tavi_Ruved/screens/notes/ControllerNoteRecording.h"

namespace tavi::screens {

class NotesStore;

// The shell's section screens with the notes section built on `store`, recording notes
// through the shell's controller (`startNoteRecording` begins one on it); every other
// section comes from `others`.
SectionBuilder withNotesSection(NotesStore &store, ControllerNoteRecording::Start startNoteRecording,
                                SectionBuilder others = placeholderSections());

} // namespace tavi::screens
