#pragma once

#include "Tavi_Ruved/dictation/ActiveTranscription.h"
#include "Tavi_Ruved/dictation/DictationPhase.h"
#include "Tavi_Ruved/dictation/WritingTone.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>

namespace tavi {

namespace engine {
class AppDataStoreInterface;
class AuthManagerInterface;
} // namespace engine

namespace desktop {
class AccessibilityTrust;
class PasteboardInserter;
} // namespace desktop

class TaviBackendClient;

// A finish waits for its token as long as a start does: past that the service is not
// answering, and the finish goes on without one.
inline constexpr std::chrono::milliseconds kFinishTokenTimeout = std::chrono::seconds(10);

// A finish that failed once the user's words were in hand: what() is the whole text to
// show. `clipboardText`, when there is one, is what the user said, for the controller to
// leave on the clipboard before it shows the failure; the text then ends with a notice
// that says so, which notOnClipboard() replaces when the clipboard could not be taken.
class FinishFailure : public std::runtime_error {
public:
    explicit FinishFailure(const QString &message) : std::runtime_error(message.toStdString()) {}
    FinishFailure(const QString &message, QString kept, const QString &onClipboardNotice)
        : std::runtime_error(QString(message + onClipboardNotice).toStdString()),
          clipboardText(std::move(kept)),
          m_beforeNotice(message)
    {
    }
    std::optional<QString> clipboardText;
    QString notOnClipboard() const;

private:
    QString m_beforeNotice;
};

// From a stopped recording to its text: the realtime transcript or the WAV upload, then
// the clean-up (streamed and pasted as it arrives for a dictation, in one piece for a
// note) or the backend's composition of a spoken instruction.
//
// Every failure is thrown as a std::exception whose what() is the text to show.
//
// The user's words outlive whatever fails after they were spoken: the realtime text is
// taken before the identity token is asked for; without a token, or when the clean-up
// fails, a dictation is pasted and a note saved as spoken; without paste trust the words
// are left on the clipboard; a recording that cannot be uploaded is kept on disk.
class DictationFinisher {
public:
    // All long-lived but setPhase, which must do nothing once its owner is gone.
    struct Dependencies {
        engine::AuthManagerInterface &auth;
        engine::AppDataStoreInterface &store;
        TaviBackendClient &backend;
        desktop::PasteboardInserter &inserter;
        desktop::AccessibilityTrust &trust;
        std::function<QDateTime()> now;
        std::function<void(const DictationPhase &)> setPhase;
        // Keeps the recording being finished when its words cannot be had: where it is,
        // as the user is told, or nothing when it was not kept. Empty: it is dropped.
        std::function<std::optional<QString>()> keepRecording = {};
        // The longest the finish waits for the identity token before it goes on without.
        std::chrono::milliseconds tokenTimeout = kFinishTokenTimeout;
    };

    // Appended to a failure's text when the recording was kept in that folder.
    static QString recordingKeptNotice(const QString &folder);
    // Appended when a spoken instruction that could not be carried out is on the clipboard.
    static const QString instructionOnClipboardNotice;
    // Appended when a text that could not be pasted, or the part of it that did not
    // arrive, waits on the clipboard instead.
    static const QString textOnClipboardNotice;
    static const QString restOnClipboardNotice;
    // A clean-up that broke after part of it was pasted: the failure, and the ending that
    // says the transcript waits on the clipboard.
    static const QString cleanupStoppedPartway;
    static const QString wholeDictationOnClipboardNotice;
    // Appended when a note that could not be saved is on the clipboard.
    static const QString noteOnClipboardNotice;
    // Appended instead of any of those when another program's copy kept the clipboard.
    static const QString notOnClipboardNotice;

    // What a finish asks of the text: a dictation goes in at the cursor, streamed as the
    // clean-up arrives; a note is cleaned up in one piece for the caller to save.
    enum class FinishKind { dictation, note };

    struct Result {
        QString text;
        // Text already reached the front application; nothing is left to paste.
        bool alreadyInserted = false;
        // The statistics already count it. A text still to be pasted whole, or a note
        // still to be saved, counts only once that succeeded.
        bool recorded = false;
        // The text is only what the realtime service heard before it stopped answering
        // (the whole recording could not be transcribed): once it went in, the dictation
        // still ends as failed with this text.
        std::optional<QString> shortfall;
        // Appended to the text of a failed paste: says the recording was kept.
        QString pasteFailureNotice;

        // In the front application and counted: nothing is left to do.
        static Result pasted(QString text)
        {
            return {.text = std::move(text), .alreadyInserted = true, .recorded = true};
        }
        // For the caller to paste whole, and to count once that worked.
        static Result toPaste(QString text) { return {.text = std::move(text)}; }
        // For the caller to paste whole; already counted.
        static Result toPasteCounted(QString text) { return {.text = std::move(text), .recorded = true}; }
        // A note's text, for the caller to save, and to count once that worked.
        static Result toSave(QString text) { return {.text = std::move(text)}; }
        // Only part of the recording was heard: pasted whole by the caller, counted once
        // that worked, and the dictation still ends as failed with `shortfall`.
        static Result partlyHeard(QString text, QString shortfall, QString pasteFailureNotice)
        {
            return {.text = std::move(text),
                    .shortfall = std::move(shortfall),
                    .pasteFailureNotice = std::move(pasteFailureNotice)};
        }
    };

    // `taken` is the recording's route and connection; a note uses neither and closes
    // what it was handed.
    static QCoro::Task<Result> finishDictation(Dependencies dependencies, QByteArray wav, double audioSeconds,
                                               FinishKind kind, ActiveTranscription::Taken taken, WritingTone tone);

    // The composed text of a spoken instruction, recorded in the statistics. Paste
    // trust is checked before the backend is asked, so no composition is spent on a
    // text that could not be pasted. An instruction that fails once it was heard leaves
    // its words on the clipboard, unless it was to work on the clipboard's text (a
    // `sourceText`): that stays where the user put it, and the words go in the failure.
    static QCoro::Task<QString> finishInstruction(Dependencies dependencies, QByteArray wav,
                                                  std::optional<QString> sourceText, double audioSeconds,
                                                  ActiveTranscription::Taken taken, WritingTone tone);
};

} // namespace tavi
