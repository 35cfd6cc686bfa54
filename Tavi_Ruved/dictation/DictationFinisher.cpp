#include "Tavi_Ruved/dictation/DictationFinisher.h"

#include "Tavi_Ruved/dictation/ControllerLog.h"
#include "Tavi_Ruved/dictation/Deadline.h"
#include "Tavi_Ruved/dictation/TranscriptText.h"
#include "Tavi_Ruved/dictation/backend/TaviBackendClient.h"
#include "Tavi_Ruved/dictation/realtime/RealtimeTranscriptionSession.h"
#include "Tavi_Ruved/services/AppDataStoreInterface.h"
#include "Tavi_Ruved/services/AuthManagerInterface.h"
#include "Tavi_Ruved/services/DictationProviders.h"
#include "Tavi_Ruved/services/DictationRoutingLog.h"
#include "Tavi_Ruved/services/TaviBackendError.h"
#include "platform/core/DayKey.h"
#include "platform/core/Tasks.h"
#include "platform/desktop/AccessibilityTrust.h"
#include "platform/desktop/PasteboardInserter.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>

#include <memory>

using namespace Qt::StringLiterals;

namespace tavi {

namespace {

QDateTime nowOf(const DictationFinisher::Dependencies &dependencies)
{
    return dependencies.now ? dependencies.now() : QDateTime::currentDateTime();
}

void showPhase(const DictationFinisher::Dependencies &dependencies, const DictationPhase &phase)
{
    if (dependencies.setPhase)
        dependencies.setPhase(phase);
}

// What was heard of a recording, and the identity token for what comes after.
struct Heard {
    QString transcript;
    std::optional<QString> idToken;
    QString tokenError;
    // Why no whole transcript could be had (the upload failed or was answered empty, or
    // without a token could not be sent); the recording was then kept in `keptIn`, if anywhere.
    std::optional<QString> failure;
    std::optional<QString> keptIn;
    // The transcript is only what the realtime service heard before it stopped answering.
    bool partial = false;
};

// The routing log's reason for not trusting a realtime text that is not empty.
QString cutShortReason(RealtimeTranscriptionSession::Answer answer)
{
    return answer == RealtimeTranscriptionSession::Answer::unanswered ? u"realtime_unanswered"_s
                                                                      : u"realtime_connection_lost"_s;
}

// The realtime transcript, else the WAV upload's. The realtime text is taken before the
// token is asked for: it needs none, and a failed refresh must not cost the words the
// service already has. A text the service had not finished answering (its line broke,
// or the watchdog gave up on it) may lack part of the recording, so the whole recording
// is uploaded instead, and the partial text stands in only when that fails too.
// `emptyFrom` names the road in the fallback line when a connection was there but
// brought nothing whole.
QCoro::Task<Heard> hear(DictationFinisher::Dependencies dependencies, QByteArray wav,
                        std::shared_ptr<RealtimeTranscriptionSession> session, QString emptyFrom)
{
    Heard heard;
    QString realtime;
    auto answer = RealtimeTranscriptionSession::Answer::complete;
    if (session) {
        realtime = co_await session->finish();
        answer = session->answer();
    }
    try {
        QCoro::Task<std::optional<QString>> refreshing =
            awaitWithin(dependencies.auth.validIDToken(), dependencies.tokenTimeout);
        heard.idToken = co_await std::move(refreshing);
        if (!heard.idToken)
            heard.tokenError = TaviBackendError::transport({}).errorDescription();
    } catch (const std::exception &error) {
        heard.tokenError = describe(error);
    }
    const bool heardSomething = !realtime.trimmed().isEmpty();
    const bool whole = answer == RealtimeTranscriptionSession::Answer::complete;
    if (heardSomething && whole) {
        heard.transcript = realtime;
        co_return heard;
    }
    if (session)
        logDictationFallback(emptyFrom, heardSomething ? cutShortReason(answer) : u"empty_realtime_transcript"_s);

    QString reason;
    // The backend heard the recording and found no words in it: keeping it would only
    // replace a recording that may still hold some with one that holds none.
    bool answeredEmpty = false;
    if (!heard.idToken) {
        heard.failure = heard.tokenError;
        reason = u"token_refresh_failed"_s;
    } else {
        try {
            const QStringList dictionary = dependencies.store.dictionary();
            QCoro::Task<QString> upload = dependencies.backend.transcribeAudio(wav, *heard.idToken, dictionary);
            heard.transcript = co_await std::move(upload);
            co_return heard;
        } catch (const TaviBackendError &error) {
            heard.failure = describe(error);
            answeredEmpty = error.kind() == TaviBackendError::Kind::emptyResult;
        } catch (const std::exception &error) {
            heard.failure = describe(error);
        }
        reason = answeredEmpty ? u"empty_upload_transcript"_s : u"upload_failed"_s;
    }
    logDictationFallback(u"wav-upload"_s, reason);
    // A recording is the signed-in user's: one that ends after a sign-out is not kept.
    if (!answeredEmpty && dependencies.keepRecording && dependencies.auth.isSignedIn())
        heard.keptIn = dependencies.keepRecording();
    if (heardSomething) {
        heard.transcript = realtime;
        heard.partial = true;
    }
    co_return heard;
}

QString keptNotice(const Heard &heard)
{
    return heard.keptIn ? DictationFinisher::recordingKeptNotice(*heard.keptIn) : QString();
}

// Nothing was heard and nothing could be uploaded.
void throwIfNothingHeard(const Heard &heard)
{
    if (heard.failure && !heard.partial)
        throw FinishFailure(*heard.failure + keptNotice(heard));
}

// Helps the backend's accounting only: neither its outcome nor its time may hold up the
// user's text, so it runs on its own.
QCoro::Task<> sendMeterReport(TaviBackendClient &backend, QString idToken, QJsonObject body)
{
    try {
        QNetworkRequest request = backend.jsonRequest(idToken, backend.options().requestTimeout);
        co_await backend.sendJSON(std::move(request), QJsonDocument(body).toJson(QJsonDocument::Compact));
    } catch (const std::exception &) {
    }
}

struct StreamState {
    std::unique_ptr<desktop::ProgressivePasteSession> paste;
    QElapsedTimer started;
    QString timingProvider;
    bool firstChunkSeen = false;
    std::optional<desktop::PasteboardInserterError> pasteError;

    qint64 elapsed() const { return started.elapsed(); }
};

QCoro::Task<> pasteProgress(std::shared_ptr<StreamState> state, QString textSoFar)
{
    if (!state->firstChunkSeen) {
        state->firstChunkSeen = true;
        logCleanupTiming(state->timingProvider, u"first_chunk"_s, state->elapsed());
    }
    // After an unanswered keystroke the session posts none, but keeps what has not
    // arrived on the clipboard for a late answer to it.
    if (state->pasteError && *state->pasteError != desktop::PasteboardInserterError::pasteUnanswered)
        co_return;
    const QString pasteable = pasteableStreamText(textSoFar);
    if (pasteable.isEmpty())
        co_return;
    const std::optional<desktop::PasteboardInserterError> error = co_await state->paste->update(pasteable);
    if (error && !state->pasteError)
        state->pasteError = error;
}

struct Stt {
    QString provider;
    QString model;
};

Stt sttOf(const std::optional<DictationRoute> &route)
{
    return route ? Stt{route->sttProvider, route->sttModel} : Stt{providers::openAI, providers::openAISpeechModel};
}

// What the backend's accounting reads of every finished recording it is told about.
void addUsage(QJsonObject &body, const Stt &stt, const std::optional<DictationRoute> &route, double audioSeconds,
              const QDateTime &now)
{
    body.insert(u"audioSeconds"_s, audioSeconds);
    body.insert(u"localDay"_s, dayKey(now));
    body.insert(u"sttProvider"_s, stt.provider);
    body.insert(u"sttModel"_s, stt.model);
    body.insert(u"overCostBudget"_s, route ? route->overMonthlyLimit : false);
    body.insert(u"monthlySecondsAtStart"_s, route ? route->monthlySeconds : qint64(0));
}

// What the clean-up of a heard transcript works from.
struct Cleanup {
    QString transcript;
    QString idToken;
    QStringList dictionary;
    std::optional<DictationRoute> route;
    Stt stt;
    double audioSeconds = 0;
    WritingTone tone = WritingTone::normal;
    // Names the clean-up in the fallback line when it fails.
    QString fallbackFrom;
};

// A dictation too short to gain from a clean-up: pasted as spoken, counted now, and
// reported to the backend's accounting as a clean-up that was skipped.
DictationFinisher::Result skipCleanup(const DictationFinisher::Dependencies &dependencies, const Cleanup &cleanup)
{
    const QString text = tidyTranscript(cleanup.transcript);
    QJsonObject meter{
        {u"mode"_s, u"meter"_s},           {u"text"_s, text},
        {u"client"_s, u"mac"_s},           {u"cleanupProvider"_s, u"skipped"_s},
        {u"cleanupModel"_s, u"skipped"_s},
    };
    addUsage(meter, cleanup.stt, cleanup.route, cleanup.audioSeconds, nowOf(dependencies));
    launch(sendMeterReport(dependencies.backend, cleanup.idToken, meter), u"meter report"_s);
    dependencies.store.recordDictation(text, cleanup.audioSeconds);
    return DictationFinisher::Result::toPasteCounted(text);
}

// A note's clean-up in one piece; a failed one leaves the note as spoken rather than lost.
QCoro::Task<DictationFinisher::Result> cleanUpNote(DictationFinisher::Dependencies dependencies, Cleanup cleanup)
{
    try {
        QCoro::Task<QString> cleaning = dependencies.backend.cleanUp(
            cleanup.transcript, cleanupStyle(cleanup.tone), cleanup.audioSeconds, cleanup.idToken, cleanup.dictionary,
            std::nullopt, cleanup.stt.provider, cleanup.stt.model);
        const QString cleaned = co_await std::move(cleaning);
        co_return DictationFinisher::Result::toSave(cleaned);
    } catch (const std::exception &) {
    }
    logDictationFallback(cleanup.fallbackFrom, u"cleanup_failed"_s);
    co_return DictationFinisher::Result::toSave(tidyTranscript(cleanup.transcript));
}

// A paste that stopped partway: what did not go in waits on the clipboard. That is the
// part of `whole` after what was pasted; the whole text when nothing was, or when
// `whole` does not go on from it (a revision), since then no part of it reads right
// after what is in place.
FinishFailure pasteFailure(desktop::PasteboardInserterError error, const QString &inserted, const QString &whole)
{
    const QString message = desktop::errorDescription(error);
    if (!inserted.isEmpty() && whole.size() > inserted.size() && whole.startsWith(inserted))
        return FinishFailure(message, whole.mid(inserted.size()), DictationFinisher::restOnClipboardNotice);
    return FinishFailure(message, whole, DictationFinisher::textOnClipboardNotice);
}

// A dictation's clean-up, pasted as it streams in. A clean-up that fails before any of
// it went in is made good from the transcript; one that stops after a part went in, or
// a paste that stops partway, ends as a failure that leaves on the clipboard what did
// not go in.
QCoro::Task<DictationFinisher::Result> streamCleanUp(DictationFinisher::Dependencies dependencies, Cleanup cleanup)
{
    const QString &transcript = cleanup.transcript;
    const double audioSeconds = cleanup.audioSeconds;
    auto state = std::make_shared<StreamState>();
    state->paste = dependencies.inserter.beginProgressiveSession();
    if (!state->paste) {
        // Nothing can be pasted, but the words are in hand: they wait on the clipboard,
        // as spoken, for the user to paste.
        throw FinishFailure(desktop::errorDescription(desktop::PasteboardInserterError::accessibilityRequired),
                            tidyTranscript(transcript), DictationFinisher::textOnClipboardNotice);
    }
    state->timingProvider = cleanup.route ? cleanup.route->cleanupProvider : QString(providers::cerebras);
    state->started.start();

    const TaviBackendClient::TextHandler onText = [state](QString textSoFar) {
        return pasteProgress(state, std::move(textSoFar));
    };
    std::optional<QString> finalText;
    try {
        QCoro::Task<QString> stream = dependencies.backend.streamCleanUp(
            transcript, cleanupStyle(cleanup.tone), audioSeconds, cleanup.idToken, cleanup.dictionary, cleanup.route,
            cleanup.stt.provider, cleanup.stt.model, onText);
        finalText = co_await std::move(stream);
    } catch (const std::exception &) {
        // Handled below by what had gone in by then.
    }

    desktop::ProgressivePasteSession &paste = *state->paste;
    // The front application may still act on a keystroke it did not answer: a second
    // one, or the whole text pasted again, could put the text in twice. What it should
    // read then waits on the clipboard instead.
    const bool unanswered = state->pasteError == desktop::PasteboardInserterError::pasteUnanswered;
    if (unanswered)
        logDictationFallback(u"streaming-insertion"_s, u"paste_unanswered"_s);
    if (!finalText) {
        paste.finish();
        const QString inserted = paste.insertedText();
        if (!inserted.isEmpty()) {
            // What arrived stays where it went (the user may be typing after it), but it
            // stops mid-sentence: the words as spoken are what the user can still use.
            logDictationFallback(cleanup.fallbackFrom, u"stream_interrupted_after_partial"_s);
            dependencies.store.recordDictation(inserted, audioSeconds);
            throw FinishFailure(DictationFinisher::cleanupStoppedPartway, tidyTranscript(transcript),
                                DictationFinisher::wholeDictationOnClipboardNotice);
        }
        if (unanswered)
            throw pasteFailure(*state->pasteError, inserted, tidyTranscript(transcript));
        // The user's words are not lost to a failed clean-up: they go in as spoken.
        logDictationFallback(cleanup.fallbackFrom, u"cleanup_failed"_s);
        co_return DictationFinisher::Result::toPaste(tidyTranscript(transcript));
    }

    logCleanupTiming(state->timingProvider, u"complete"_s, state->elapsed());
    const QString final = *finalText;
    if (unanswered) {
        paste.finish();
        const QString inserted = paste.insertedText();
        if (!inserted.isEmpty())
            dependencies.store.recordDictation(inserted, audioSeconds);
        throw pasteFailure(*state->pasteError, inserted, pasteableStreamText(final));
    }
    if (paste.insertedText().isEmpty()) {
        paste.finish();
        co_return DictationFinisher::Result::toPaste(final);
    }
    if (!state->pasteError) {
        paste.finish();
        dependencies.store.recordDictation(final, audioSeconds);
        co_return DictationFinisher::Result::pasted(final);
    }
    const std::optional<desktop::PasteboardInserterError> retry = co_await paste.update(pasteableStreamText(final));
    paste.finish();
    if (!retry) {
        dependencies.store.recordDictation(final, audioSeconds);
        co_return DictationFinisher::Result::pasted(final);
    }
    logDictationFallback(u"streaming-insertion"_s, desktop::errorDescription(*retry));
    dependencies.store.recordDictation(paste.insertedText(), audioSeconds);
    throw pasteFailure(*retry, paste.insertedText(), pasteableStreamText(final));
}

} // namespace

QString DictationFinisher::recordingKeptNotice(const QString &folder)
{
    return u" The recording was kept in %1."_s.arg(folder);
}

const QString DictationFinisher::instructionOnClipboardNotice = u" The instruction's transcript is on the clipboard."_s;
const QString DictationFinisher::textOnClipboardNotice = u" The text is on the clipboard."_s;
const QString DictationFinisher::restOnClipboardNotice = u" The rest is on the clipboard."_s;
const QString DictationFinisher::wholeDictationOnClipboardNotice =
    u" The whole dictation, as spoken, is on the clipboard."_s;
const QString DictationFinisher::cleanupStoppedPartway = u"The clean-up stopped partway."_s;
const QString DictationFinisher::noteOnClipboardNotice = u" The note's text is on the clipboard."_s;
const QString DictationFinisher::notOnClipboardNotice = u" It couldn't be put on the clipboard."_s;

QString FinishFailure::notOnClipboard() const
{
    return m_beforeNotice + DictationFinisher::notOnClipboardNotice;
}

QCoro::Task<DictationFinisher::Result> DictationFinisher::finishDictation(Dependencies dependencies, QByteArray wav,
                                                                          double audioSeconds, FinishKind kind,
                                                                          ActiveTranscription::Taken taken,
                                                                          WritingTone tone)
{
    showPhase(dependencies, DictationPhase::transcribing());
    // A note records without a route; whatever it was handed is closed here.
    if (kind == FinishKind::note)
        taken.release();
    const std::optional<DictationRoute> route = taken.route();

    const QString emptyFrom = route ? route->sttProvider : QString();
    QCoro::Task<Heard> hearing = hear(dependencies, wav, taken.session(), emptyFrom);
    const Heard heard = co_await std::move(hearing);
    taken.release();
    throwIfNothingHeard(heard);
    const QString fallbackFrom = route ? route->cleanupProvider : u"cleanup"_s;

    if (heard.partial) {
        // Pasted as heard: the backend that could not take the recording is not asked
        // to clean it up either.
        co_return Result::partlyHeard(tidyTranscript(heard.transcript),
                                      *heard.failure + u" Only part of the dictation was pasted."_s + keptNotice(heard),
                                      keptNotice(heard));
    }
    if (!heard.idToken) {
        // Without a token there is no clean-up: the words go in as spoken.
        logDictationFallback(fallbackFrom, u"token_refresh_failed"_s);
        co_return Result::toPaste(tidyTranscript(heard.transcript));
    }
    const Cleanup cleanup{.transcript = heard.transcript,
                          .idToken = *heard.idToken,
                          .dictionary = dependencies.store.dictionary(),
                          .route = route,
                          .stt = sttOf(route),
                          .audioSeconds = audioSeconds,
                          .tone = tone,
                          .fallbackFrom = fallbackFrom};

    if (kind == FinishKind::dictation && shouldSkipCleanup(cleanup.transcript, cleanup.dictionary, tone))
        co_return skipCleanup(dependencies, cleanup);

    showPhase(dependencies, DictationPhase::cleaning());
    if (kind == FinishKind::note)
        co_return co_await cleanUpNote(dependencies, cleanup);
    co_return co_await streamCleanUp(dependencies, cleanup);
}

QCoro::Task<QString> DictationFinisher::finishInstruction(Dependencies dependencies, QByteArray wav,
                                                          std::optional<QString> sourceText, double audioSeconds,
                                                          ActiveTranscription::Taken taken, WritingTone tone)
{
    showPhase(dependencies, DictationPhase::transcribing());
    const std::optional<DictationRoute> route = taken.route();

    const QString emptyFrom = route ? route->sttProvider : u"openai-instructions"_s;
    QCoro::Task<Heard> hearing = hear(dependencies, wav, taken.session(), emptyFrom);
    const Heard heard = co_await std::move(hearing);
    taken.release();
    throwIfNothingHeard(heard);
    const Stt stt = sttOf(route);

    showPhase(dependencies, DictationPhase::cleaning());
    const QString instruction = heard.transcript.trimmed();
    if (instruction.isEmpty())
        throw TaviBackendError::emptyResult();
    // A spoken command is never pasted as if it were the text: what was said waits on
    // the clipboard instead, and the failure says so. When the command was to work on
    // the clipboard's text, that text is what the user cannot do without: it stays, and
    // the command is told in the failure.
    const bool onClipboardText = sourceText.has_value();
    const auto leftOnClipboard = [&instruction, onClipboardText](const QString &message,
                                                                 const QString &notice = instructionOnClipboardNotice) {
        if (onClipboardText)
            return FinishFailure(message + u" Your instruction was: \"%1\""_s.arg(instruction));
        return FinishFailure(message, instruction, notice);
    };
    // Only part of the command was heard: carrying it out could do the wrong thing.
    if (heard.partial)
        throw leftOnClipboard(*heard.failure + keptNotice(heard));
    if (!heard.idToken) {
        logDictationFallback(u"openai-instructions"_s, u"token_refresh_failed"_s);
        throw leftOnClipboard(heard.tokenError);
    }
    const QString idToken = *heard.idToken;
    const QStringList dictionary = dependencies.store.dictionary();
    if (!dependencies.trust.isTrusted()) {
        dependencies.trust.showTrustPrompt();
        // Said as a dictation left there for the same reason says it.
        throw leftOnClipboard(desktop::errorDescription(desktop::PasteboardInserterError::accessibilityRequired),
                              textOnClipboardNotice);
    }

    QJsonObject body{
        {u"mode"_s, u"generate"_s},
        {u"instruction"_s, instruction},
        {u"locale"_s, QLocale::system().name()},
        {u"style"_s, cleanupStyle(tone)},
        {u"client"_s, u"mac-instructions"_s},
        {u"cleanupProvider"_s, providers::instructionCleanup.provider},
        {u"cleanupModel"_s, providers::instructionCleanup.model},
    };
    addUsage(body, stt, route, audioSeconds, nowOf(dependencies));
    if (sourceText && !sourceText->isEmpty())
        body.insert(u"source_text"_s, *sourceText);
    if (!dictionary.isEmpty())
        body.insert(u"dictionary"_s,
                    QJsonArray::fromStringList(dictionary.mid(0, TaviBackendClient::kDictionaryLimit)));

    QString generated;
    QString generateError;
    try {
        QNetworkRequest request =
            dependencies.backend.jsonRequest(idToken, dependencies.backend.options().generateTimeout);
        QCoro::Task<QJsonObject> generate =
            dependencies.backend.sendJSON(std::move(request), QJsonDocument(body).toJson(QJsonDocument::Compact));
        const QJsonObject reply = co_await std::move(generate);
        generated = reply.value(u"text"_s).toString().trimmed();
        if (generated.isEmpty())
            generateError = TaviBackendError::emptyResult().errorDescription();
    } catch (const std::exception &error) {
        generateError = describe(error);
    }
    if (generated.isEmpty()) {
        logDictationFallback(u"openai-instructions"_s, u"generate_failed"_s);
        throw leftOnClipboard(generateError);
    }
    dependencies.store.recordDictation(generated, audioSeconds);
    co_return generated;
}

} // namespace tavi
