/*
 * Adapts the app's dictation controller to the NoteRecording interface. Phase, target and
 * last-created-note reads and stopping go straight to the controller. Starting runs the callback
 * given at construction, with the controller as its argument. The controller's phase and note-ID
 * signals are relayed as the interface's own, so a view can follow recording without holding the
 * controller.
 */
#include "Tavi_Ruved/screens/notes/ControllerNoteRecording.h"

#include "Tavi_Ruved/dictation/AppController.h"

namespace tavi::screens {

ControllerNoteRecording::ControllerNoteRecording(AppController &controller, Start start, QObject *parent)
    : NoteRecording(parent),
      m_controller(controller),
      m_start(std::move(start))
{
    // The controller sets the target before the phase it goes with.
    connect(&controller, &AppController::phaseChanged, this, &NoteRecording::stateChanged);
    connect(&controller, &AppController::lastCreatedNoteIDChanged, this, &NoteRecording::lastCreatedNoteIDChanged);
}

DictationPhase ControllerNoteRecording::phase() const
{
    return m_controller.phase();
}

DictationTarget ControllerNoteRecording::target() const
{
    return m_controller.target();
}

std::optional<QString> ControllerNoteRecording::lastCreatedNoteID() const
{
    return m_controller.lastCreatedNoteID();
}

void ControllerNoteRecording::startNoteRecording()
{
    // An empty callback makes starting a recording do nothing.
    if (m_start)
        m_start(m_controller);
}

void ControllerNoteRecording::stopNoteRecording()
{
    m_controller.stopNoteRecording();
}

} // namespace tavi::screens

#include "moc_ControllerNoteRecording.cpp"
