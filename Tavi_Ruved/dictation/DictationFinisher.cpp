#include "Tavi_Ruved/dictation/DictationFinisher.h"

#include "Tavi_Ruved/dictation/PasteFailure.h"
#include "Tavi_Ruved/dictation/TranscriptText.h"
#include "Tavi_Ruved/dictation/backend/TaviBackendClient.h"
#include "Tavi_Ruved/dictation/realtime/RealtimeTranscriptionSession.h"
#include "Tavi_Ruved/dictation/services/AppDataStore.h"
#include "Tavi_Ruved/dictation/services/AuthManager.h"
#include "Tavi_Ruved/dictation/services/DictationRoutingLog.h"
#include "Tavi_Ruved/dictation/services/TaviBackendError.h"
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

const QString defaultSttProvider = u"openai"_s;
const QString defaultSttModel = u"gpt-4o-mini-transcribe"_s;

QDateTime nowOf(const DictationFinisher::Dependencies &dependencies)
{
    return dependencies.now ? dependencies.now() : QDateTime::currentDateTime();
}

void showPhase(const DictationFinisher::Dependencies &dependencies, const DictationPhase &phase)
{
    if (dependencies.setPhase)
        dependencies.setPhase(phase);
}

// The realtime transcript, or the WAV upload's when there is none. `emptyFrom` names
// the road in the fallback line when a connection was there but brought nothing.
QCoro::Task<QString> transcribe(DictationFinisher::Dependencies dependencies, QByteArray wav, QString idToken,
                                QStringList dictionary, std::shared_ptr<RealtimeTranscriptionSession> session,
                                QString emptyFrom)
{
    QString transcript;
    if (session)
        transcript = co_await session->finish();
    if (!transcript.trimmed().isEmpty())
        co_return transcript;
    if (session)
        logDictationFallback(emptyFrom, u"empty_realtime_transcript"_s);
    QString uploaded = co_await dependencies.backend.transcribeAudio(wav, idToken, dictionary);
    co_return uploaded;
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
    if (state->pasteError)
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
    return route ? Stt{route->sttProvider, route->sttModel} : Stt{defaultSttProvider, defaultSttModel};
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

} // namespace

QCoro::Task<DictationFinisher::Result> DictationFinisher::finishDictation(Dependencies dependencies, QByteArray wav,
                                                                          double audioSeconds, bool insertionFeatures,
                                                                          ActiveTranscription::Taken taken,
                                                                          WritingTone tone)
{
    showPhase(dependencies, DictationPhase::transcribing());
    // A note records without a route; whatever it was handed is closed here.
    if (!insertionFeatures)
        taken.release();
    const QString idToken = co_await dependencies.auth.validIDToken();
    const QStringList dictionary = dependencies.store.dictionary();
    const std::optional<DictationRoute> route = taken.route();

    const QString emptyFrom = route ? route->sttProvider : QString();
    QString transcript = co_await transcribe(dependencies, wav, idToken, dictionary, taken.session(), emptyFrom);
    taken.release();
    const Stt stt = sttOf(route);

    if (insertionFeatures && shouldSkipCleanup(transcript, dictionary, tone)) {
        const QString text = tidyTranscript(transcript);
        QJsonObject meter{
            {u"mode"_s, u"meter"_s},
            {u"text"_s, text},
            {u"client"_s, u"mac"_s},
            {u"cleanupProvider"_s, u"skipped"_s},
            {u"cleanupModel"_s, u"skipped"_s},
        };
        addUsage(meter, stt, route, audioSeconds, nowOf(dependencies));
        launch(sendMeterReport(dependencies.backend, idToken, meter), u"meter report"_s);
        dependencies.store.recordDictation(text, audioSeconds);
        co_return Result{text, false, true};
    }

    showPhase(dependencies, DictationPhase::cleaning());
    const QJsonObject style = cleanupStyle(tone);

    if (!insertionFeatures) {
        const QString cleaned = co_await dependencies.backend.cleanUp(transcript, style, audioSeconds, idToken,
                                                                      dictionary, std::nullopt, stt.provider, stt.model);
        co_return Result{cleaned, false, false};
    }

    auto state = std::make_shared<StreamState>();
    state->paste = dependencies.inserter.beginProgressiveSession();
    if (!state->paste)
        throw PasteFailure(desktop::PasteboardInserterError::accessibilityRequired);
    state->timingProvider = route ? route->cleanupProvider : u"cerebras"_s;
    const QString fallbackFrom = route ? route->cleanupProvider : u"cleanup"_s;
    state->started.start();

    const TaviBackendClient::TextHandler onText = [state](QString textSoFar) {
        return pasteProgress(state, std::move(textSoFar));
    };
    std::optional<QString> finalText;
    try {
        QCoro::Task<QString> stream = dependencies.backend.streamCleanUp(transcript, style, audioSeconds, idToken,
                                                                         dictionary, route, stt.provider, stt.model,
                                                                         onText);
        finalText = co_await std::move(stream);
    } catch (const std::exception &) {
        // What was pasted, or else the transcript, stands in for the clean-up below.
    }

    desktop::ProgressivePasteSession &paste = *state->paste;
    if (!finalText) {
        paste.finish();
        const QString inserted = paste.insertedText();
        if (!inserted.isEmpty()) {
            logDictationFallback(fallbackFrom, u"stream_interrupted_after_partial"_s);
            dependencies.store.recordDictation(inserted, audioSeconds);
            co_return Result{inserted, true, true};
        }
        // The user's words are not lost to a failed clean-up: they go in as spoken.
        logDictationFallback(fallbackFrom, u"cleanup_failed"_s);
        co_return Result{tidyTranscript(transcript), false, false};
    }

    logCleanupTiming(state->timingProvider, u"complete"_s, state->elapsed());
    const QString final = *finalText;
    if (paste.insertedText().isEmpty()) {
        // Pasted whole by the caller, and counted once that worked.
        paste.finish();
        co_return Result{final, false, false};
    }
    if (!state->pasteError) {
        paste.finish();
        dependencies.store.recordDictation(final, audioSeconds);
        co_return Result{final, true, true};
    }
    const std::optional<desktop::PasteboardInserterError> retry = co_await paste.update(pasteableStreamText(final));
    paste.finish();
    if (!retry) {
        dependencies.store.recordDictation(final, audioSeconds);
        co_return Result{final, true, true};
    }
    logDictationFallback(u"streaming-insertion"_s, desktop::errorDescription(*retry));
    dependencies.store.recordDictation(paste.insertedText(), audioSeconds);
    co_return Result{final, true, true};
}

QCoro::Task<QString> DictationFinisher::finishInstruction(Dependencies dependencies, QByteArray wav,
                                                          std::optional<QString> sourceText, double audioSeconds,
                                                          ActiveTranscription::Taken taken, WritingTone tone)
{
    showPhase(dependencies, DictationPhase::transcribing());
    const QString idToken = co_await dependencies.auth.validIDToken();
    const QStringList dictionary = dependencies.store.dictionary();
    const std::optional<DictationRoute> route = taken.route();

    const QString emptyFrom = route ? route->sttProvider : u"openai-instructions"_s;
    const QString transcript =
        co_await transcribe(dependencies, wav, idToken, dictionary, taken.session(), emptyFrom);
    taken.release();
    const Stt stt = sttOf(route);

    showPhase(dependencies, DictationPhase::cleaning());
    const QString instruction = transcript.trimmed();
    if (instruction.isEmpty())
        throw TaviBackendError::emptyResult();
    if (!dependencies.trust.isTrusted()) {
        dependencies.trust.showTrustPrompt();
        throw PasteFailure(desktop::PasteboardInserterError::accessibilityRequired);
    }

    QJsonObject body{
        {u"mode"_s, u"generate"_s},
        {u"instruction"_s, instruction},
        {u"locale"_s, QLocale::system().name()},
        {u"style"_s, cleanupStyle(tone)},
        {u"client"_s, u"mac-instructions"_s},
        {u"cleanupProvider"_s, u"openai"_s},
        {u"cleanupModel"_s, u"gpt-5-nano"_s},
    };
    addUsage(body, stt, route, audioSeconds, nowOf(dependencies));
    if (sourceText && !sourceText->isEmpty())
        body.insert(u"source_text"_s, *sourceText);
    if (!dictionary.isEmpty())
        body.insert(u"dictionary"_s, QJsonArray::fromStringList(dictionary.mid(0, TaviBackendClient::kDictionaryLimit)));

    QNetworkRequest request = dependencies.backend.jsonRequest(idToken, dependencies.backend.options().generateTimeout);
    QCoro::Task<QJsonObject> generate =
        dependencies.backend.sendJSON(std::move(request), QJsonDocument(body).toJson(QJsonDocument::Compact));
    const QJsonObject reply = co_await std::move(generate);
    const QString generated = reply.value(u"text"_s).toString().trimmed();
    if (generated.isEmpty())
        throw TaviBackendError::emptyResult();
    dependencies.store.recordDictation(generated, audioSeconds);
    co_return generated;
}

} // namespace tavi
