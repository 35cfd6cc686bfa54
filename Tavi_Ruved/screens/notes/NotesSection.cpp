/*
 * Wraps a section builder: the notes section gets a NotesWorkspace over the store and the shell's
 * controller, and every other section goes to `others`, or yields null when `others` is empty.
 */
#include "Tavi_Ruved/screens/notes/NotesSection.h"

#include "Tavi_Ruved/screens/notes/NotesWorkspace.h"

namespace tavi::screens {

SectionBuilder withNotesSection(NotesStore &store, ControllerNoteRecording::Start startNoteRecording,
                                SectionBuilder others)
{
    return [&store, start = std::move(startNoteRecording), others = std::move(others)](
               AppSection section, const SectionContext &context, QWidget *parent) -> SectionScreen * {
        if (section != AppSection::notes)
            return others ? others(section, context, parent) : nullptr;
        auto *recording = new ControllerNoteRecording(context.controller, start);
        auto *workspace = new NotesWorkspace(store, *recording, context.state, {}, parent);
        // Parenting the recording adapter to the workspace frees it along with the screen.
        recording->setParent(workspace);
        return workspace;
    };
}

} // namespace tavi::screens
