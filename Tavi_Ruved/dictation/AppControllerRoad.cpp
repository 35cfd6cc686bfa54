// The recording road of the controller: from a start that passed the front door to
// `recording`, and from a stop to the text in place, the note saved or the failure shown.

#include "Tavi_Ruved/dictation/AppController.h"

#include "Tavi_Ruved/dictation/ControllerLog.h"
#include "Tavi_Ruved/dictation/DictationStart.h"
#include "Tavi_Ruved/dictation/OverlayWindow.h"
#include "Tavi_Ruved/dictation/backend/TaviBackendClient.h"
#include "Tavi_Ruved/services/AppDataStoreInterface.h"
#include "Tavi_Ruved/services/AudioRecording.h"
#include "Tavi_Ruved/services/AuthManagerInterface.h"
#include "Tavi_Ruved/services/DictationProviders.h"
#include "platform/core/EventLog.h"
#include "platform/desktop/Pasteboard.h"
#include "platform/desktop/PasteboardInserter.h"
#include "platform/desktop/SystemAudioMuter.h"

#include <QPointer>
#include <QScopeGuard>

#include <functional>
#include <utility>

using namespace Qt::StringLiterals;

namespace tavi {

namespace {

const QString popSound = u"Pop"_s;

// The text of a finish went in: a recording a quit kept meanwhile is not needed.
void delivered(const std::shared_ptr<RecordingToKeep> &recording)
{
    if (recording)
        recording->delivered();
}

// Leaves words the user would otherwise lose on the clipboard, taken as a paste takes it,
// even when the controller is gone; whether the clipboard holds them.
QCoro::Task<bool> leaveOnClipboard(QPointer<desktop::Pasteboard> pasteboard, QString words)
{
    if (!pasteboard)
        co_return false;
    // Every co_await here stands alone: g++ 12 mishandles one inside a condition or a
    // conditional expression.
    QCoro::Task<std::optional<quint64>> taking = pasteboard->takeWithText(std::move(words));
    const std::optional<quint64> placement = co_await std::move(taking);
    if (placement)
        co_return true;
    log::event(lcController(), u"words_not_on_clipboard", {});
    co_return false;
}

// The text a failed finish shows once the words it holds are on the clipboard, or could
// not be put there.
QCoro::Task<QString> shownFailure(QPointer<desktop::Pasteboard> pasteboard, FinishFailure failure)
{
    if (!failure.clipboardText)
        co_return describe(failure);
    QCoro::Task<bool> leaving = leaveOnClipboard(pasteboard, *failure.clipboardText);
    const bool onClipboard = co_await std::move(leaving);
    co_return onClipboard ? describe(failure) : failure.notOnClipboard();
}

// What a finish came to, or nothing once its failure was shown through `showFailure`,
// which is called only while `owner` lives. The words a failure holds go on the
// clipboard first, whether or not it still does.
template<typename Result>
QCoro::Task<std::optional<Result>> finishedOrFailed(QCoro::Task<Result> finishing, QPointer<AppController> owner,
                                                    QPointer<desktop::Pasteboard> pasteboard,
                                                    std::function<void(const QString &)> showFailure)
{
    std::optional<FinishFailure> failure;
    QString error;
    try {
        Result finished = co_await std::move(finishing);
        co_return finished;
    } catch (const FinishFailure &caught) {
        failure = caught;
    } catch (const std::exception &caught) {
        error = describe(caught);
    }
    if (failure) {
        QCoro::Task<QString> showing = shownFailure(pasteboard, std::move(*failure));
        error = co_await std::move(showing);
    }
    if (owner)
        showFailure(error);
    co_return std::nullopt;
}

} // namespace

// --- the recording road: starts

DictationFinisher::Dependencies AppController::finisherDependencies(std::shared_ptr<RecordingToKeep> recording)
{
    QPointer<AppController> self(this);
    return {.auth = m_deps.auth,
            .store = m_deps.store,
            .backend = m_deps.backend,
            .inserter = m_deps.inserter,
            .trust = m_deps.pasteTrust,
            .now = m_deps.now,
            .setPhase =
                [self](const DictationPhase &phase) {
                    if (self)
                        self->setPhase(phase);
                },
            .keepRecording = [recording]() -> std::optional<QString> {
                if (!recording || !recording->keepForGood())
                    return std::nullopt;
                return recording->folder().shownFolder();
            },
            .tokenTimeout = m_timing.finishTokenTimeout};
}

QCoro::Task<> AppController::runDictationStart()
{
    return runStart(DictationStart::Road::dictation);
}

QCoro::Task<> AppController::runInstructionStart()
{
    return runStart(DictationStart::Road::instruction);
}

QCoro::Task<> AppController::runStart(DictationStart::Road road)
{
    QPointer<AppController> self(this);
    const quint64 ticket = m_startTicket;
    DictationStart::Routed routed;
    try {
        QCoro::Task<DictationStart::Routed> choosing = DictationStart::chooseRoute(
            {m_deps.auth, m_deps.store, m_deps.backend, m_deps.now, m_timing.startTokenTimeout}, road);
        routed = co_await std::move(choosing);
    } catch (const std::exception &error) {
        if (self && isCurrentStart(ticket))
            failStart(m_target, describe(error));
        co_return;
    }
    // A cancel, a later press or the start's deadline while the route was on its way
    // has the last word.
    if (!self)
        co_return;
    if (!isCurrentStart(ticket)) {
        log::event(lcController(), u"dictation_start_dropped", {{u"at"_s, u"route"_s}});
        co_return;
    }
    m_active.install(routed.route, routed.route.token.isEmpty() ? QStringList() : m_deps.store.dictionary());
    DictationStart::logRoute(road, routed.route);
    if (!co_await startRecorder(ticket))
        co_return;
    enterRecording();
    warmCleanupProvider(routed.idToken, DictationStart::warmProvider(road, routed.route));
    m_deps.auth.refreshIfNeeded();
}

QCoro::Task<bool> AppController::startRecorder(quint64 ticket)
{
    QPointer<AppController> self(this);
    AudioRecording &recorder = m_deps.recorder;
    try {
        QCoro::Task<> starting = recorder.start(m_settings.preferredMicrophoneID());
        co_await std::move(starting);
    } catch (const std::exception &error) {
        if (self && isCurrentStart(ticket))
            failStart(m_target, describe(error));
        co_return false;
    }
    if (!self || !isCurrentStart(ticket)) {
        // Abandoned while the microphone opened: nobody will ever stop this recording.
        // A recorder not recording is left alone: a later start may be opening it.
        if (recorder.isRecording() && (!self || !m_phase.isRecording()))
            recorder.discard();
        if (self)
            log::event(lcController(), u"dictation_start_dropped", {{u"at"_s, u"recorder"_s}});
        co_return false;
    }
    co_return true;
}

void AppController::enterRecording()
{
    setPhase(DictationPhase::recording());
    playInteractionSound(popSound);
    if (m_settings.muteWhenDictating())
        m_deps.muter.mute();
    m_deps.overlay.show();
}

void AppController::failStart(DictationTarget started, const QString &message)
{
    releaseRealtimeSession();
    // A failed dictation start leaves the target as it was; the others give it back.
    if (started != DictationTarget::insertion) {
        m_activeInstructionSourceText.reset();
        setTarget(DictationTarget::insertion);
    }
    setPhase(DictationPhase::failed(message));
    m_deps.overlay.show();
}

void AppController::startNoteRecording()
{
    if (!mayStartFromSettled(u"Sign in before recording a note."_s))
        return;
    setTarget(DictationTarget::note);
    releaseRealtimeSession();
    resetMeter();
    beginStart();
    const quint64 ticket = beginPending(Pending::starting);
    launch(endPendingAfter(runNoteRecordingStart(), ticket), u"note start"_s);
}

QCoro::Task<> AppController::runNoteRecordingStart()
{
    const quint64 ticket = m_startTicket;
    if (!co_await startRecorder(ticket))
        co_return;
    enterRecording();
    m_deps.auth.refreshIfNeeded();
    launch(warmNoteCleanup(), u"note clean-up warm-up"_s);
}

QCoro::Task<> AppController::warmNoteCleanup()
{
    QPointer<AppController> self(this);
    std::optional<QString> idToken;
    try {
        idToken = co_await m_deps.auth.validIDToken();
    } catch (const std::exception &) {
        // Warming is only a help; without a token nothing is sent.
    }
    if (!self)
        co_return;
    warmCleanupProvider(idToken, providers::forBudget(m_deps.store.stats().isOverCostBudget(now())).cleanup.provider);
}

void AppController::cancelDictation()
{
    ++m_startTicket;
    m_startDeadline.cancel();
    // An abandoned start no longer holds the front door.
    if (m_pending == Pending::starting)
        m_pending = Pending::none;
    // Dropped before the connection closes, so no audio is sent into a closing socket.
    m_deps.recorder.discard();
    releaseRealtimeSession();
    m_activeInstructionSourceText.reset();
    m_deps.recorder.setOnPCM(nullptr);
    endRecordingFeedback();
    setTarget(DictationTarget::insertion);
    setPhase(DictationPhase::idle());
    m_deps.overlay.hide();
}

void AppController::releaseRealtimeSession()
{
    m_active.release();
}

void AppController::warmCleanupProvider(std::optional<QString> idToken, QString provider)
{
    m_deps.backend.warmCleanupProvider(idToken.value_or(QString()), provider);
}

// --- the recording road: finishes

void AppController::stopRecording(DictationTarget stopped, std::optional<QString> endedEarly)
{
    if (m_pending != Pending::none)
        return;
    AudioRecording::Recording recording;
    try {
        recording = m_deps.recorder.stop();
    } catch (const std::exception &error) {
        failStop(stopped, describe(error));
        return;
    }
    m_deps.recorder.setOnPCM(nullptr);
    endRecordingFeedback();
    const quint64 ticket = beginPending(Pending::stopping);
    m_endedEarly = std::move(endedEarly);
    const auto handedOver = qScopeGuard([this] { m_endedEarly.reset(); });
    m_finishingRecording = std::make_shared<RecordingToKeep>(m_keptRecording, recording.wav);
    m_finishingTicket = ticket;
    switch (stopped) {
    case DictationTarget::insertion:
        launch(endPendingAfter(finishAndInsert(recording.wav, recording.seconds), ticket), u"dictation finish"_s);
        break;
    case DictationTarget::note:
        launch(endPendingAfter(finishNoteRecording(recording.wav, recording.seconds), ticket), u"note finish"_s);
        break;
    case DictationTarget::instruction: {
        std::optional<QString> sourceText = std::exchange(m_activeInstructionSourceText, std::nullopt);
        launch(
            endPendingAfter(finishAndPasteInstruction(recording.wav, std::move(sourceText), recording.seconds), ticket),
            u"instruction finish"_s);
        break;
    }
    }
}

void AppController::keepUnfinishedRecording()
{
    if (!m_deps.auth.isSignedIn())
        return;
    if (m_phase.isRecording() && m_deps.recorder.isRecording()) {
        AudioRecording::Recording recording;
        try {
            recording = m_deps.recorder.stop();
        } catch (const std::exception &error) {
            // Too short to hold words, or the recorder failed: there is nothing to keep.
            log::event(lcController(), u"recording_not_kept_at_quit", {{u"error"_s, describe(error)}});
            return;
        }
        RecordingToKeep(m_keptRecording, recording.wav).keepForGood();
        return;
    }
    // Once inserting, the text is in hand and going in.
    if (!m_finishingRecording ||
        (m_phase.kind() != DictationPhase::Kind::transcribing && m_phase.kind() != DictationPhase::Kind::cleaning))
        return;
    m_finishingRecording->keepInCase();
}

int AppController::keptRecordingCount() const
{
    return m_keptRecording.count();
}

void AppController::failStop(DictationTarget stopped, const QString &message)
{
    endRecordingFeedback();
    // Nothing will finish this dictation, so its realtime connection must not stay open.
    m_deps.recorder.setOnPCM(nullptr);
    releaseRealtimeSession();
    if (stopped == DictationTarget::instruction)
        m_activeInstructionSourceText.reset();
    setTarget(DictationTarget::insertion);
    setPhase(DictationPhase::failed(message));
    resetPhaseAfterDelay(m_timing.stopFailedPhaseResetDelay);
}

void AppController::failFinish(const QString &message)
{
    setTarget(DictationTarget::insertion);
    setPhase(DictationPhase::failed(message));
    resetPhaseAfterDelay(m_timing.failedPhaseResetDelay);
}

void AppController::endFinished(const std::optional<QString> &endedEarly)
{
    if (endedEarly)
        failFinish(*endedEarly);
    else
        endDictation();
}

void AppController::endDictation()
{
    setTarget(DictationTarget::insertion);
    setPhase(DictationPhase::idle());
    m_deps.overlay.hide();
}

QCoro::Task<bool> AppController::insertWhole(QString text, std::optional<QString> shortfall, QString failureNotice,
                                             bool mayLeaveOnClipboard)
{
    QPointer<AppController> self(this);
    desktop::PasteboardInserter &inserter = m_deps.inserter;
    QPointer<desktop::Pasteboard> pasteboard(&m_deps.pasteboard);
    setPhase(DictationPhase::inserting());
    const std::optional<desktop::PasteboardInserterError> error =
        co_await inserter.paste(text, desktop::AfterPaste::restoreClipboard);
    // Without paste trust the clipboard was never touched: the text can wait there. A
    // keystroke the target did not answer may still be acted on, and reads the text from
    // there, which another program's copy may have taken meanwhile.
    const bool leftOnClipboard =
        (error == desktop::PasteboardInserterError::accessibilityRequired && mayLeaveOnClipboard) ||
        error == desktop::PasteboardInserterError::pasteUnanswered;
    if (leftOnClipboard) {
        QCoro::Task<bool> leaving = leaveOnClipboard(pasteboard, text);
        const bool onClipboard = co_await std::move(leaving);
        failureNotice +=
            onClipboard ? DictationFinisher::textOnClipboardNotice : DictationFinisher::notOnClipboardNotice;
    }
    if (self) {
        if (error)
            failFinish(desktop::errorDescription(*error) + failureNotice);
        else
            endFinished(shortfall);
    }
    co_return !error;
}

QCoro::Task<> AppController::finishAndInsert(QByteArray wav, double audioSeconds)
{
    QPointer<AppController> self(this);
    const std::optional<QString> endedEarly = std::exchange(m_endedEarly, std::nullopt);
    const std::shared_ptr<RecordingToKeep> recording = m_finishingRecording;
    engine::AppDataStoreInterface &store = m_deps.store;
    QCoro::Task<std::optional<DictationFinisher::Result>> finishing =
        finishedOrFailed(DictationFinisher::finishDictation(finisherDependencies(recording), std::move(wav),
                                                            audioSeconds, DictationFinisher::FinishKind::dictation,
                                                            m_active.take(), m_settings.tone()),
                         self, &m_deps.pasteboard, [this](const QString &message) { failFinish(message); });
    const std::optional<DictationFinisher::Result> finished = co_await std::move(finishing);
    if (!finished || !self)
        co_return;
    const DictationFinisher::Result &result = *finished;
    if (result.alreadyInserted) {
        delivered(recording);
        endFinished(endedEarly);
        co_return;
    }
    std::optional<QString> shortfall = result.shortfall;
    if (endedEarly)
        shortfall = shortfall ? *shortfall + u' ' + *endedEarly : *endedEarly;
    // Counted once the user has it, not before.
    QCoro::Task<bool> inserting = insertWhole(result.text, shortfall, result.pasteFailureNotice);
    const bool inserted = co_await std::move(inserting);
    if (!inserted)
        co_return;
    delivered(recording);
    if (!result.recorded)
        store.recordDictation(result.text, audioSeconds);
}

QCoro::Task<> AppController::finishNoteRecording(QByteArray wav, double audioSeconds)
{
    QPointer<AppController> self(this);
    const std::optional<QString> endedEarly = std::exchange(m_endedEarly, std::nullopt);
    const std::shared_ptr<RecordingToKeep> recording = m_finishingRecording;
    engine::AppDataStoreInterface &store = m_deps.store;
    QPointer<desktop::Pasteboard> pasteboard(&m_deps.pasteboard);
    QCoro::Task<std::optional<DictationFinisher::Result>> finishing = finishedOrFailed(
        DictationFinisher::finishDictation(finisherDependencies(recording), std::move(wav), audioSeconds,
                                           DictationFinisher::FinishKind::note, m_active.take(), m_settings.tone()),
        self, pasteboard, [this](const QString &message) { failFinish(message); });
    const std::optional<DictationFinisher::Result> finished = co_await std::move(finishing);
    if (!finished || !self)
        co_return;
    const QString text = finished->text;
    std::optional<RuvedNote> note;
    QString saveError;
    try {
        QCoro::Task<RuvedNote> saving = store.createNote(text);
        note = co_await std::move(saving);
    } catch (const std::exception &error) {
        saveError = describe(error);
    }
    if (!note) {
        // The dictated note must survive a failed save: the user can paste it anywhere.
        QCoro::Task<bool> leaving = leaveOnClipboard(pasteboard, text);
        const bool onClipboard = co_await std::move(leaving);
        if (self)
            failFinish(saveError + (onClipboard ? DictationFinisher::noteOnClipboardNotice
                                                : DictationFinisher::notOnClipboardNotice));
        co_return;
    }
    delivered(recording);
    store.recordDictation(text, audioSeconds);
    if (!self)
        co_return;
    setLastCreatedNoteID(note->id);
    if (endedEarly) {
        failFinish(*endedEarly);
        co_return;
    }
    setTarget(DictationTarget::insertion);
    setPhase(DictationPhase::success(u"Saved note"_s));
    resetPhaseAfterDelay(m_timing.savedNotePhaseResetDelay);
}

QCoro::Task<> AppController::finishAndPasteInstruction(QByteArray wav, std::optional<QString> sourceText,
                                                       double audioSeconds)
{
    QPointer<AppController> self(this);
    const std::optional<QString> endedEarly = std::exchange(m_endedEarly, std::nullopt);
    const std::shared_ptr<RecordingToKeep> recording = m_finishingRecording;
    // The clipboard holds the text the instruction worked on; nothing goes over it.
    const bool onClipboardText = sourceText.has_value();
    QCoro::Task<std::optional<QString>> finishing = finishedOrFailed(
        DictationFinisher::finishInstruction(finisherDependencies(recording), std::move(wav), std::move(sourceText),
                                             audioSeconds, m_active.take(), m_settings.tone()),
        self, &m_deps.pasteboard, [this](const QString &message) { failFinish(message); });
    const std::optional<QString> text = co_await std::move(finishing);
    if (!text || !self)
        co_return;
    QCoro::Task<bool> inserting = insertWhole(*text, endedEarly, {}, !onClipboardText);
    const bool inserted = co_await std::move(inserting);
    if (inserted)
        delivered(recording);
}

QDateTime AppController::now() const
{
    return m_deps.now ? m_deps.now() : QDateTime::currentDateTime();
}

} // namespace tavi
