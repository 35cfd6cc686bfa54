#pragma once

#include "Tavi_Ruved/dictation/ActiveTranscription.h"
#include "Tavi_Ruved/dictation/DictationPhase.h"
#include "Tavi_Ruved/dictation/WritingTone.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <optional>

namespace tavi {

namespace engine {
class AppDataStore;
class AuthManager;
} // namespace engine

namespace desktop {
class AccessibilityTrust;
class PasteboardInserter;
} // namespace desktop

class TaviBackendClient;

// From a stopped recording to its text: the realtime transcript or the WAV upload, then
// the clean-up (streamed and pasted as it arrives for a dictation, in one piece for a
// note) or the backend's composition of a spoken instruction.
//
// Every failure is thrown as a std::exception whose what() is the text to show.
class DictationFinisher {
public:
    // All long-lived but setPhase, which must do nothing once its owner is gone.
    struct Dependencies {
        engine::AuthManager &auth;
        engine::AppDataStore &store;
        TaviBackendClient &backend;
        desktop::PasteboardInserter &inserter;
        desktop::AccessibilityTrust &trust;
        std::function<QDateTime()> now;
        std::function<void(const DictationPhase &)> setPhase;
    };

    struct Result {
        QString text;
        // Text already reached the front application; nothing is left to paste.
        bool alreadyInserted = false;
        // The statistics already count it. A text still to be pasted whole, or a note
        // still to be saved, counts only once that succeeded.
        bool recorded = false;
    };

    // `taken` is the recording's route and connection; a note (no insertion features)
    // uses neither and closes what it was handed.
    static QCoro::Task<Result> finishDictation(Dependencies dependencies, QByteArray wav, double audioSeconds,
                                               bool insertionFeatures, ActiveTranscription::Taken taken,
                                               WritingTone tone);

    // The composed text of a spoken instruction, recorded in the statistics. Paste
    // trust is checked before the backend is asked, so no composition is spent on a
    // text that could not be pasted.
    static QCoro::Task<QString> finishInstruction(Dependencies dependencies, QByteArray wav,
                                                  std::optional<QString> sourceText, double audioSeconds,
                                                  ActiveTranscription::Taken taken, WritingTone tone);
};

} // namespace tavi
