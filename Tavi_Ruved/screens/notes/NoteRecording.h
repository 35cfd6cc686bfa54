#pragma once

#include "Tavi_Ruved/dictation/DictationPhase.h"
#include "Tavi_Ruved/dictation/DictationTarget.h"

#include <QObject>

#include <optional>

namespace tavi::screens {

// The dictation controller as the notes screen sees it: the phase and target that drive
// the record button, starting and stopping a recording into a new note, and the note a
// finished recording created.
class NoteRecording : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual DictationPhase phase() const = 0;
    virtual DictationTarget target() const = 0;
    virtual std::optional<QString> lastCreatedNoteID() const = 0;
    virtual void startNoteRecording() = 0;
    virtual void stopNoteRecording() = 0;

    // Recording into a note right now: the record button then stops it.
    bool isRecordingNote() const { return phase().isRecording() && target() == DictationTarget::note; }

Q_SIGNALS:
    // The phase or the target changed.
    void stateChanged();
    void lastCreatedNoteIDChanged(const std::optional<QString> &noteID);
};

} // namespace tavi::screens
