#pragma once

// A signed-in user's controller on the real road, and the recordings, failures and texts
// that each group of the road's tests shares.

#include "Tavi_Ruved/testsupport/ControllerRig.h"
#include "Tavi_Ruved/dictation/tests/RoutingLog.h"
#include "testing/Wait.h"

#include <QFile>

#include <functional>
#include <thread>

namespace tavi::testing {

using Mode = LoopbackBackend::Mode;
using Behaviour = LoopbackBackend::Behaviour;
using Kind = DictationPhase::Kind;

inline const QString accessibilityText =
    desktop::errorDescription(desktop::PasteboardInserterError::accessibilityRequired);

// A signed-in user's controller with the real road, and every phase it passes through.
struct Road {
    // `prepare` adjusts the rig before the controller is made.
    explicit Road(const std::function<void(ControllerRig &)> &prepare = {})
    {
        if (prepare)
            prepare(rig);
        rig.auth.publish(ControllerRig::session());
        rig.settings->setBool(u"tavi.mac.interactionSoundsEnabled"_s, true);
        AppController &made = rig.makeRoad();
        QObject::connect(&made, &AppController::phaseChanged, &made,
                         [this](const DictationPhase &phase) { phases.append(phase.kind()); });
    }

    AppController &c() { return *rig.road; }

    bool recordDictation()
    {
        c().startDictation();
        return waitUntil([&] { return !c().phase().isSettled() || c().phase().kind() == Kind::failed; }) &&
               c().phase().isRecording();
    }

    // What the microphone heard, handed over on a thread of its own as the audio thread does.
    void speak()
    {
        const QByteArray chunk(4800, '\x11');
        std::thread audio([this, chunk] { rig.recorder.deliverPCM(chunk); });
        audio.join();
    }

    // The second press, then whatever the finish ends in.
    bool stopAndSettle(void (AppController::*stop)() = &AppController::stopDictation)
    {
        (c().*stop)();
        return waitUntil([&] { return c().phase().isSettled(); });
    }

    QJsonObject lastBody(Mode mode) const { return rig.backend.lastRequest(mode).json().object(); }

    ControllerRig rig;
    RoutingLog log;
    QList<Kind> phases;
};

inline QList<Kind> insertionPhases()
{
    return {Kind::recording, Kind::transcribing, Kind::cleaning, Kind::idle};
}

inline const QString signInFirst = u"Sign in to Tavi Voviz first."_s;
// The failure's ending that says where the recording was kept: the rig's state folder
// is not under the home folder, so it is named in full.
inline QString keptIn(const ControllerRig &rig)
{
    return u" The recording was kept in "_s + rig.keptRecordingDirectory() + u"/recordings."_s;
}
inline const QString onClipboard = u" The instruction's transcript is on the clipboard."_s;
inline const QString textOnClipboard = u" The text is on the clipboard."_s;
inline const QString startTimedOut = u"Couldn't start dictation. Check your connection."_s;

inline constexpr QFile::Permissions everyone = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                               QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                               QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;

enum class Started { dictation, instruction, note };

// A finish must not outlive the rig it talks through: the request it waits on is let go.
inline void answerTheStalledRequest(Road &road, LoopbackBackend::Mode mode)
{
    const int index = road.rig.backend.lastRequest(mode).index;
    QVERIFY(road.rig.backend.server().respond(index, HttpReply::json(500, QJsonObject())));
    QVERIFY(waitUntil([&] { return road.c().phase().isSettled(); }));
}

// Starts a recording of the kind, and waits for it to record.
inline bool startRecording(Road &road, Started started)
{
    switch (started) {
    case Started::dictation: road.c().startDictation(); break;
    case Started::instruction: road.c().startInstruction(); break;
    case Started::note: road.c().startNoteRecording(); break;
    }
    return waitUntil([&] { return road.c().phase().isRecording(); });
}

inline void (AppController::*stopOf(Started started))()
{
    switch (started) {
    case Started::dictation: return &AppController::stopDictation;
    case Started::instruction: return &AppController::stopInstruction;
    case Started::note: return &AppController::stopNoteRecording;
    }
    return nullptr;
}

enum class Failing { token, cleanup, generate, upload };

// How a realtime text comes to lack part of what was said.
enum class Cut { lineDrops, answeredLate, oversizedMessage, oversizedTranscript };

} // namespace tavi::testing

Q_DECLARE_METATYPE(tavi::testing::Started)
Q_DECLARE_METATYPE(tavi::testing::Failing)
Q_DECLARE_METATYPE(tavi::testing::Cut)
Q_DECLARE_METATYPE(tavi::testing::LoopbackBackend::Mode)
Q_DECLARE_METATYPE(tavi::DictationPhase::Kind)
