#pragma once

#include "Tavi_Ruved/dictation/DictationTarget.h"

#include <QMetaType>
#include <QString>

namespace tavi {

// The phase of the running dictation as the overlay, the menu and the screens show it.
// Only success and failed carry a message.
class DictationPhase {
public:
    enum class Kind { idle, recording, transcribing, cleaning, inserting, success, failed };

    DictationPhase() = default;

    static DictationPhase idle() { return DictationPhase(Kind::idle); }
    static DictationPhase recording() { return DictationPhase(Kind::recording); }
    static DictationPhase transcribing() { return DictationPhase(Kind::transcribing); }
    static DictationPhase cleaning() { return DictationPhase(Kind::cleaning); }
    static DictationPhase inserting() { return DictationPhase(Kind::inserting); }
    static DictationPhase success(QString message) { return DictationPhase(Kind::success, std::move(message)); }
    static DictationPhase failed(QString message) { return DictationPhase(Kind::failed, std::move(message)); }

    Kind kind() const { return m_kind; }
    const QString &message() const { return m_message; }

    // Nothing runs: a press may start a new dictation.
    bool isSettled() const { return m_kind == Kind::idle || m_kind == Kind::success || m_kind == Kind::failed; }
    // The recording is over and its text is on its way.
    bool isBusy() const
    {
        return m_kind == Kind::transcribing || m_kind == Kind::cleaning || m_kind == Kind::inserting;
    }
    bool isRecording() const { return m_kind == Kind::recording; }

    friend bool operator==(const DictationPhase &, const DictationPhase &) = default;

private:
    explicit DictationPhase(Kind kind, QString message = {}) : m_kind(kind), m_message(std::move(message)) {}

    Kind m_kind = Kind::idle;
    QString m_message;
};

// The overlay's one-line processing text for a phase and target.
QString statusText(const DictationPhase &phase, DictationTarget target);

} // namespace tavi

Q_DECLARE_METATYPE(tavi::DictationPhase)
