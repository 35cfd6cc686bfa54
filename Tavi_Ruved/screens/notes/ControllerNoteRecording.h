#pragma once

#include "Tavi_Ruved/screens/notes/NoteRecording.h"

#include <functional>

namespace tavi {
class AppController;
}

namespace tavi::screens {

// Note recording through the app's dictation controller. `start` begins a recording
// into a new note on it.
class ControllerNoteRecording : public NoteRecording {
    Q_OBJECT
public:
    using Start = std::function<void(AppController &)>;

    ControllerNoteRecording(AppController &controller, Start start, QObject *parent = nullptr);

    DictationPhase phase() const override;
    DictationTarget target() const override;
    std::optional<QString> lastCreatedNoteID() const override;
    void startNoteRecording() override;
    void stopNoteRecording() override;

private:
    AppController &m_controller;
    Start m_start;
};

} // namespace tavi::screens
