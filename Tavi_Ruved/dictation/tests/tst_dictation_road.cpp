/*
 * Drives AppController through its dictation, instruction and note road, with every outside party
 * replaced by a fake held in ControllerRig: backend, realtime service, recorder, inserter,
 * pasteboard, store, auth and sounds. Each test builds a Road, sets the fakes' behaviour, then
 * presses start and stop and waits for the phase to settle. It then checks what came out: the
 * phases passed through, the pasted chunks, the request counts and bodies, the routing log lines
 * and any recording kept on disk. Rig adjustments must happen before the controller is made, and a
 * finish left stalled on a request must be answered before the Road goes out of scope.
 */
#include "Tavi_Ruved/testsupport/ControllerRig.h"
#include "RoutingLog.h"

#include "Tavi_Ruved/dictation/KeptRecording.h"
#include "Tavi_Ruved/dictation/realtime/RealtimeSocket.h"
#include "Tavi_Ruved/services/AudioRecorderError.h"
#include "Tavi_Ruved/services/TaviBackendError.h"
#include "testing/Wait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QLocale>
#include <QTest>

#include <functional>

#include <thread>

using namespace tavi;
using namespace tavi::testing;

namespace {

using Mode = LoopbackBackend::Mode;
using Behaviour = LoopbackBackend::Behaviour;
using Kind = DictationPhase::Kind;

// Built once from the inserter's accessibility error; the expected failure message in each
// paste-trust row starts with it and ends with a clipboard notice.
const QString accessibilityText = desktop::errorDescription(desktop::PasteboardInserterError::accessibilityRequired);

// A signed-in user's controller with the real road, and every phase it passes through.
struct Road {
    // `prepare` adjusts the rig before the controller is made.
    explicit Road(const std::function<void(ControllerRig &)> &prepare = {})
    {
        // Runs before the session is published and before the controller exists, so changes to
        // rig.timing or rig.realtimeTiming are already in place when makeRoad builds the
        // controller.
        if (prepare)
            prepare(rig);
        // Publishing a session is what makes the user signed in; the first start in
        // aDictationRecordsOnTheBackendsRoute sees two warm-up requests, one of which is this
        // session's.
        rig.auth.publish(ControllerRig::session());
        // With interaction sounds on, sounds.played() records "Pop" at a start and "Tink" at a
        // cancel or an early end, which several tests compare exactly.
        rig.settings->setBool(u"tavi.mac.interactionSoundsEnabled"_s, true);
        // makeRoad also stores the controller as rig.road, which c() dereferences; nothing may
        // call c() before this line.
        AppController &made = rig.makeRoad();
        // Connected only after construction, so phases lists just the changes the test itself
        // causes; it captures this, so a Road must stay where it was built.
        QObject::connect(&made, &AppController::phaseChanged, &made,
                         [this](const DictationPhase &phase) { phases.append(phase.kind()); });
    }

    // Valid for the Road's whole life, because the constructor always calls makeRoad.
    AppController &c() { return *rig.road; }

    // Returns true only when a dictation start reaches the recording phase; a failed start returns
    // false without waiting out the full timeout.
    bool recordDictation()
    {
        c().startDictation();
        // The wait ends on either a phase that is no longer settled or a failure, so a start that
        // fails at once stops the wait early; the final check then reports whether the phase is
        // recording.
        return waitUntil([&] { return !c().phase().isSettled() || c().phase().kind() == Kind::failed; }) &&
               c().phase().isRecording();
    }

    // What the microphone heard, handed over on a thread of its own as the audio thread does.
    void speak()
    {
        // A fixed 4800-byte chunk of 0x11; aDictationRecordsOnTheBackendsRoute expects the
        // realtime connection's first audio to equal exactly this chunk.
        const QByteArray chunk(4800, '\x11');
        // The chunk is captured by value so the thread owns its own copy while delivering it.
        std::thread audio([this, chunk] { rig.recorder.deliverPCM(chunk); });
        // Joining before returning means the PCM handler has been called by the time the test goes
        // on, though what the controller does with it may still be queued.
        audio.join();
    }

    // The second press, then whatever the finish ends in.
    bool stopAndSettle(void (AppController::*stop)() = &AppController::stopDictation)
    {
        (c().*stop)();
        // Takes a member-function pointer so instruction and note stops share the same wait; the
        // result is false if the phase never settles within waitUntil's limit.
        return waitUntil([&] { return c().phase().isSettled(); });
    }

    // Reads the JSON body of the most recent request of that mode; tests use it to check what the
    // controller sent, field by field.
    QJsonObject lastBody(Mode mode) const { return rig.backend.lastRequest(mode).json().object(); }

    // Declared first, so the rig is built before the log and the phase list and destroyed after
    // them.
    ControllerRig rig;
    // Collects the controller's log output; tests filter it by prefix, for example
    // "dictation_fallback", and compare whole lines.
    RoutingLog log;
    // Each phase kind the controller announced, in order; used to check the full sequence of a
    // finish.
    QList<Kind> phases;
};

// The sequence for a dictation that is cleaned up and pasted; a short plain dictation shows
// inserting where this shows cleaning, and an instruction shows both.
QList<Kind> insertionPhases()
{
    // Recording comes first because the connection in Road's constructor is made before any start.
    return {Kind::recording, Kind::transcribing, Kind::cleaning, Kind::idle};
}

// Expected failure text when the auth fake refuses a token; rows add one of the suffixes below to
// it.
const QString signInFirst = u"Sign in to Tavi Voviz first."_s;
// Appended to a failure message when the recording was saved to disk for a later try.
const QString kept = u" The recording was kept."_s;
const QString onClipboard = u" The instruction's transcript is on the clipboard."_s;
const QString textOnClipboard = u" The text is on the clipboard."_s;
const QString startTimedOut = u"Couldn't start dictation. Check your connection."_s;

// Every owner, group and other permission bit; masking with it drops Qt's current-user bits, so
// the comparisons below see only the nine classic mode bits.
constexpr QFile::Permissions everyone = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                        QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther |
                                        QFile::ExeOther;

// Which of the three recording kinds a data-driven test starts; stopOf gives the matching stop.
enum class Started { dictation, instruction, note };

// A finish must not outlive the rig it talks through: the request it waits on is let go.
void answerTheStalledRequest(Road &road, LoopbackBackend::Mode mode)
{
    // The index identifies the stalled request on the loopback server, so the reply below answers
    // that one request.
    const int index = road.rig.backend.lastRequest(mode).index;
    // A 500 with an empty body ends the finish in a failure; a QVERIFY failing here returns from
    // this helper only, but QTest still marks the test failed.
    QVERIFY(road.rig.backend.server().respond(index, HttpReply::json(500, QJsonObject())));
    // Waiting for a settled phase makes sure the finish is over before the Road, and the fakes it
    // talks through, are destroyed.
    QVERIFY(waitUntil([&] { return road.c().phase().isSettled(); }));
}

// Starts a recording of the kind, and waits for it to record.
bool startRecording(Road &road, Started started)
{
    // Calls the start that matches the kind; each leaves the waiting to the caller.
    switch (started) {
    case Started::dictation: road.c().startDictation(); break;
    case Started::instruction: road.c().startInstruction(); break;
    case Started::note: road.c().startNoteRecording(); break;
    }
    // Unlike Road::recordDictation, this wait does not stop early on a failed start, so a start
    // that fails costs the whole waitUntil limit before returning false.
    return waitUntil([&] { return road.c().phase().isRecording(); });
}

// Returns a pointer to the stop member that matches the started kind, for Road::stopAndSettle or a
// direct call.
void (AppController::*stopOf(Started started))()
{
    switch (started) {
    case Started::dictation: return &AppController::stopDictation;
    case Started::instruction: return &AppController::stopInstruction;
    case Started::note: return &AppController::stopNoteRecording;
    }
    // Reached only for a value outside the three enumerators.
    return nullptr;
}

// Which part of the finish a test makes fail: the token refresh at the finish, the non-streamed
// clean-up, the composition of an instruction, or the audio upload.
enum class Failing { token, cleanup, generate, upload };

// How a realtime text comes to lack part of what was said.
enum class Cut { lineDrops, answeredLate, oversizedMessage, oversizedTranscript };

} // namespace

// Each type used as a QTest column or fetched with QFETCH must be a declared metatype.
Q_DECLARE_METATYPE(Started)
Q_DECLARE_METATYPE(Failing)
Q_DECLARE_METATYPE(Cut)
Q_DECLARE_METATYPE(LoopbackBackend::Mode)
Q_DECLARE_METATYPE(DictationPhase::Kind)

class TestDictationRoad : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // --- starting

    void aDictationRecordsOnTheBackendsRoute()
    {
        Road road;
        QVERIFY(road.recordDictation());
        // The route's source being the loopback backend's own constant shows that the backend's
        // token answer chose the route, not a fallback.
        QCOMPARE(road.c().activeDictationRoute()->source, LoopbackBackend::kRoutingSource);
        QVERIFY(road.c().hasActiveRealtimeTranscription());
        // A start plays exactly one sound.
        QCOMPARE(road.rig.sounds.played(), QStringList{u"Pop"_s});
        QVERIFY(road.rig.overlay.visible);
        // The start asks auth to refresh if needed exactly once.
        QCOMPARE(road.rig.auth.refreshIfNeededCount(), 1);
        // The first warm-up came with the session.
        QVERIFY(waitUntil([&] { return road.rig.backend.requestCount(Mode::warm) == 2; }));
        // The warm-up names the same clean-up provider that the route line below records as
        // cleanup_provider.
        QCOMPARE(road.lastBody(Mode::warm).value(u"provider"_s).toString(), u"cerebras"_s);
        // The route line records both providers and models, the month's seconds, whether the user
        // is over the limit, and where the route came from.
        QCOMPARE(road.log.lines(u"dictation_route"_s),
                 QStringList{u"dictation_route stt_provider=openai stt_model=gpt-4o-mini-transcribe "
                             "cleanup_provider=cerebras cleanup_model=gpt-oss-120b monthly_seconds=120 over_12h=false "
                             "source=loopback-router"_s});

        // Audio handed over on another thread must reach the open realtime connection unchanged,
        // which the wait below checks byte for byte.
        road.speak();
        QVERIFY(waitUntil([&] { return road.rig.realtime.audio(0) == QByteArray(4800, '\x11'); }));
    }

    void anUnreachableBackendStillRecordsOnTheFallbackRoute_data()
    {
        QTest::addColumn<bool>("instruction");
        QTest::addColumn<QStringList>("lines");
        // Each row gives the two lines expected in order: first the fallback line naming the road
        // that failed, then the route line with its fallback source and zero monthly seconds.
        QTest::newRow("a dictation falls back from elevenlabs")
            << false
            << QStringList{
                   u"dictation_fallback from=elevenlabs reason=token_request_failed"_s,
                   u"dictation_route stt_provider=openai stt_model=gpt-4o-mini-transcribe cleanup_provider=cerebras "
                   "cleanup_model=gpt-oss-120b monthly_seconds=0 over_12h=false source=token-request-fallback"_s};
        QTest::newRow("an instruction falls back from its own road")
            << true
            << QStringList{
                   u"dictation_fallback from=openai-instructions reason=token_request_failed"_s,
                   u"dictation_route stt_provider=openai stt_model=gpt-4o-mini-transcribe cleanup_provider=openai "
                   "cleanup_model=gpt-5-nano monthly_seconds=0 over_12h=false source=instruction-token-fallback"_s};
    }
    void anUnreachableBackendStillRecordsOnTheFallbackRoute()
    {
        QFETCH(bool, instruction);
        Road road;
        // A failing route request sends the start to the fallback route instead of failing it.
        road.rig.backend.setBehaviour(Mode::token, Behaviour::fail);
        if (instruction)
            road.c().startInstruction();
        else
            road.c().startDictation();
        // The fallback still records, but with no realtime session, no PCM handler and no
        // connection; the audio is kept for an upload at the finish.
        QVERIFY(waitUntil([&] { return road.c().phase().isRecording(); }));
        QVERIFY(!road.c().hasActiveRealtimeTranscription());
        QVERIFY(!road.rig.recorder.hasPCMHandler());
        QCOMPARE(road.rig.realtime.connectionCount(), 0);
        // QTEST compares the whole log with the row's "lines" column, so any extra line fails the
        // row.
        QTEST(road.log.lines(), "lines");
    }

    void aRecorderThatCannotStartLeavesNothingOpen_data()
    {
        QTest::addColumn<bool>("instruction");
        QTest::newRow("a dictation") << false;
        QTest::newRow("an instruction, which also forgets its clipboard text") << true;
    }
    void aRecorderThatCannotStartLeavesNothingOpen()
    {
        QFETCH(bool, instruction);
        Road road;
        // Makes the recorder's start fail with noInput, after the route has been obtained.
        road.rig.recorder.failStartWith(AudioRecorderError::noInput());
        if (instruction) {
            // Copied before the start so the instruction picks it up as source text; the last
            // check shows it is dropped again on failure.
            road.rig.pasteboard.copyTextFromElsewhere(u"source text"_s);
            road.c().setInstructionsUseClipboard(true);
            road.c().startInstruction();
        } else {
            road.c().startDictation();
        }
        QVERIFY(waitUntil([&] { return road.c().phase().kind() == Kind::failed; }));
        // The shown failure is the recorder error's own what() text.
        QCOMPARE(road.c().phase().message(), QString::fromUtf8(AudioRecorderError::noInput().what()));
        // Released by the controller, the connection had nothing left holding it.
        QCOMPARE(road.rig.sessions.size(), 1);
        QVERIFY(road.rig.sessions[0].expired());
        QVERIFY(!road.c().activeDictationRoute());
        QVERIFY(!road.c().hasActiveRealtimeTranscription());
        QVERIFY(!road.rig.recorder.hasPCMHandler());
        // The overlay stays up to show the failure.
        QVERIFY(road.rig.overlay.visible);
        // A failed instruction start resets the target to insertion and forgets the captured
        // clipboard text.
        QCOMPARE(road.c().target(), DictationTarget::insertion);
        QCOMPARE(road.c().activeInstructionSourceText(), std::nullopt);
    }

    void aCancelDuringTheRouteRequestIsNotUndone()
    {
        Road road;
        // The route request hangs, so the cancel arrives while the start is still waiting on it.
        road.rig.backend.setBehaviour(Mode::token, Behaviour::stall);
        road.c().startDictation();
        // Cancelling only after the request is on the server makes sure the cancel hits the
        // waiting start, not one that has not yet asked.
        QVERIFY(waitUntil([&] { return road.rig.backend.requestCount(Mode::token) == 1; }));
        road.c().cancelDictation();
        // The stalled request times out into the fallback; the start then finds itself cancelled.
        QVERIFY(waitUntil([&] { return !road.log.lines(u"dictation_fallback"_s).isEmpty(); }));
        // Phase, recorder, route and overlay show nothing from the abandoned start, even though
        // its route request did finish by falling back.
        QCOMPARE(road.c().phase().kind(), Kind::idle);
        QVERIFY(road.rig.recorder.startedDevices().isEmpty());
        QVERIFY(!road.c().activeDictationRoute());
        QVERIFY(road.log.lines(u"dictation_route"_s).isEmpty());
        QVERIFY(!road.rig.overlay.visible);
        // The abandoned start no longer holds the front door.
        road.rig.backend.setBehaviour(Mode::token, Behaviour::succeed);
        // A second start recording normally shows that the cancelled start released whatever
        // guards against two starts.
        road.c().startDictation();
        QVERIFY(waitUntil([&] { return road.c().phase().isRecording(); }));
    }

    void aCancelledRecordingIsDroppedUnheard()
    {
        Road road;
        road.rig.pasteboard.copyTextFromElsewhere(u"source text"_s);
        road.c().setInstructionsUseClipboard(true);
        road.c().startInstruction();
        QVERIFY(waitUntil([&] { return road.c().phase().isRecording(); }));
        // Waiting for the connection makes sure the cancel has an open line to close.
        QVERIFY(waitUntil([&] { return road.rig.realtime.connectionCount() == 1; }));
        // The cancel takes effect at once: the phase is checked immediately, with no wait.
        road.c().cancelDictation();
        QCOMPARE(road.c().phase(), DictationPhase::idle());
        QCOMPARE(road.c().target(), DictationTarget::insertion);
        QCOMPARE(road.c().activeInstructionSourceText(), std::nullopt);
        // The recorder is told to discard exactly once, and no request for a transcript or a
        // composition follows.
        QCOMPARE(road.rig.recorder.discardCount(), 1);
        QVERIFY(!road.rig.recorder.hasPCMHandler());
        QVERIFY(!road.c().activeDictationRoute());
        // A zero timeout means the connection must already be closed when checked.
        QVERIFY(road.rig.realtime.waitForDisconnected(0));
        // The cancel adds "Tink" after the start's "Pop".
        QCOMPARE(road.rig.sounds.played(), (QStringList{u"Pop"_s, u"Tink"_s}));
        QVERIFY(!road.rig.overlay.visible);
        QCOMPARE(road.rig.backend.requestCount(Mode::transcribeAudio) + road.rig.backend.requestCount(Mode::generate),
                 0);
    }

    void aNoteRecordsWithoutARouteAndWarmsItsCleanUp_data()
    {
        QTest::addColumn<qint64>("monthlySeconds");
        QTest::addColumn<QString>("warmed");
        QTest::newRow("within the budget the fast provider is warmed") << qint64(60) << u"cerebras"_s;
        QTest::newRow("over the budget the other provider is warmed") << qint64(43200) << u"openai"_s;
    }
    void aNoteRecordsWithoutARouteAndWarmsItsCleanUp()
    {
        QFETCH(qint64, monthlySeconds);
        QFETCH(QString, warmed);
        Road road;
        // Only the last field changes between rows; it sets the monthly seconds that choose which
        // clean-up provider the note warms.
        road.rig.store.setStats(UserStats{0, {}, false, u"2026-03"_s, monthlySeconds});
        // A note starts over a failure that is still shown.
        road.rig.recorder.failStartWith(AudioRecorderError::noInput());
        road.c().startDictation();
        QVERIFY(waitUntil([&] { return road.c().phase().kind() == Kind::failed; }));
        // Clears the forced failure so the note's own recorder start can succeed.
        road.rig.recorder.failStartWith(std::nullopt);
        // Counted now so the comparison below shows the note added no route line.
        const qsizetype routes = road.log.lines(u"dictation_route"_s).size();

        road.c().startNoteRecording();
        QVERIFY(waitUntil([&] { return road.c().phase().isRecording(); }));
        QCOMPARE(road.c().target(), DictationTarget::note);
        QVERIFY(!road.c().activeDictationRoute());
        // The single route request is the failed dictation's; a note asks for no route of its own.
        QCOMPARE(road.rig.backend.requestCount(Mode::token), 1);
        QCOMPARE(road.log.lines(u"dictation_route"_s).size(), routes);
        // After the session's own warm-up.
        QVERIFY(waitUntil([&] { return road.rig.backend.requestCount(Mode::warm) == 2; }));
        // The row's "warmed" column names the provider expected for its monthly seconds: 60 gives
        // the first row's, 43200 the second's.
        QCOMPARE(road.lastBody(Mode::warm).value(u"provider"_s).toString(), warmed);
    }

    void aNoteStartWhileBusyChangesNothing()
    {
        Road road;
        // On the fallback route the finish goes to the upload, which keeps the phase in
        // transcribing right after the stop.
        road.rig.backend.setBehaviour(Mode::token, Behaviour::fail);
        QVERIFY(road.recordDictation());
        road.c().stopDictation();
        // Checked without a wait: the stop moves the phase to transcribing at once.
        QCOMPARE(road.c().phase().kind(), Kind::transcribing);
        // A note start during a finish is ignored: the target stays insertion and no second device
        // is started.
        road.c().startNoteRecording();
        QCOMPARE(road.c().target(), DictationTarget::insertion);
        QCOMPARE(road.rig.recorder.startedDevices().size(), 1);
        // Waiting for the finish to end keeps it from outliving the Road.
        QVERIFY(waitUntil([&] { return road.c().phase().isSettled(); }));
    }

    // --- finishing a dictation

    void aDictationIsCleanedUpAndPastedAsItStreams()
    {
        Road road;
        // The realtime fake answers each commit with the next transcript in this list.
        road.rig.realtime.setTranscripts({u"hello from the loopback service"_s});
        QVERIFY(road.recordDictation());
        road.speak();
        QVERIFY(road.stopAndSettle());

        QCOMPARE(road.phases, insertionPhases());
        // The pasted chunks, joined, equal the backend's cleaned text, and there are more than one
        // of them, so the text went in while it streamed.
        QCOMPARE(road.rig.inserter.pastedTexts().join(QString()), road.rig.backend.cleanedText());
        QVERIFY(road.rig.inserter.pastedTexts().size() > 1);
        // The user's clipboard is restored once, after the whole stream, not after each chunk.
        QCOMPARE(road.rig.inserter.restoreCount(), 1);
        QCOMPARE(road.rig.store.recordedDictations(),
                 (QList<FakeAppDataStore::RecordedDictation>{{road.rig.backend.cleanedText(), 1.5}}));
        // The clean-up got the realtime transcript verbatim, and no upload was needed.
        QCOMPARE(road.lastBody(Mode::streamedCleanup).value(u"text"_s).toString(),
                 u"hello from the loopback service"_s);
        QCOMPARE(road.rig.backend.requestCount(Mode::transcribeAudio), 0);
        QVERIFY(!road.rig.overlay.visible);
        QCOMPARE(road.c().target(), DictationTarget::insertion);
        // Exactly two timing lines, the first chunk's and then the complete one's, each with any
        // number of milliseconds.
        const QStringList timings = road.log.lines(u"cleanup_timing"_s);
        QCOMPARE(timings.size(), 2);
        QVERIFY(QRegularExpression(u"^cleanup_timing provider=cerebras milestone=first_chunk milliseconds=\\d+$"_s)
                    .match(timings[0])
                    .hasMatch());
        QVERIFY(QRegularExpression(u"^cleanup_timing provider=cerebras milestone=complete milliseconds=\\d+$"_s)
                    .match(timings[1])
                    .hasMatch());
        // The realtime connection is already closed once the finish has settled.
        QVERIFY(road.rig.realtime.waitForDisconnected(0));
    }

    // Only the first row is skipped: two words in the normal tone with no dictionary; a third
    // word, another tone or any dictionary term sends the text to clean-up.
    void aShortPlainDictationSkipsTheCleanUp_data()
    {
        QTest::addColumn<QString>("transcript");
        QTest::addColumn<WritingTone>("tone");
        QTest::addColumn<QStringList>("dictionary");
        QTest::addColumn<bool>("skipped");
        QTest::newRow("two plain words are pasted as spoken")
            << u"hello world"_s << WritingTone::normal << QStringList() << true;
        QTest::newRow("three words are cleaned up")
            << u"hello big world"_s << WritingTone::normal << QStringList() << false;
        QTest::newRow("two casual words are cleaned up")
            << u"hello world"_s << WritingTone::casual << QStringList() << false;
        QTest::newRow("two words with a dictionary are cleaned up")
            << u"hello world"_s << WritingTone::normal << QStringList{u"Voviz"_s} << false;
    }
    void aShortPlainDictationSkipsTheCleanUp()
    {
        QFETCH(QString, transcript);
        QFETCH(WritingTone, tone);
        QFETCH(QStringList, dictionary);
        QFETCH(bool, skipped);
        Road road;
        road.c().setTone(tone);
        road.rig.store.setDictionary(dictionary);
        road.rig.realtime.setTranscripts({transcript});
        // A meter report that never answers must not hold the text back.
        road.rig.backend.setBehaviour(Mode::meter, Behaviour::stall);
        QVERIFY(road.recordDictation());
        road.speak();
        QVERIFY(road.stopAndSettle());
        QCOMPARE(road.c().phase().kind(), Kind::idle);
        // A cleaned-up dictation makes one streamed clean-up request and sends no meter report.
        if (!skipped) {
            QCOMPARE(road.rig.backend.requestCount(Mode::streamedCleanup), 1);
            QCOMPARE(road.rig.backend.requestCount(Mode::meter), 0);
            return;
        }
        // A skipped clean-up shows inserting in place of cleaning.
        QCOMPARE(road.phases, (QList<Kind>{Kind::recording, Kind::transcribing, Kind::inserting, Kind::idle}));
        // The transcript goes in with only its first letter raised: "hello world" becomes "Hello
        // world".
        QCOMPARE(road.rig.inserter.pastedTexts(), QStringList{u"Hello world"_s});
        QCOMPARE(road.rig.backend.requestCount(Mode::streamedCleanup) + road.rig.backend.requestCount(Mode::cleanup),
                 0);
        // The meter report is sent in the background, after the paste.
        QVERIFY(waitUntil([&] { return road.rig.backend.requestCount(Mode::meter) == 1; }));
        const QJsonObject meter = road.lastBody(Mode::meter);
        // The body has exactly eleven keys, so adding or removing a field changes this count.
        QCOMPARE(meter.keys().size(), 11);
        QCOMPARE(meter.value(u"text"_s).toString(), u"Hello world"_s);
        // Provider and model both read "skipped" for a clean-up that was not run, while the speech
        // provider is still named.
        QCOMPARE(meter.value(u"cleanupProvider"_s).toString(), u"skipped"_s);
        QCOMPARE(meter.value(u"cleanupModel"_s).toString(), u"skipped"_s);
        QCOMPARE(meter.value(u"sttProvider"_s).toString(), u"openai"_s);
        QCOMPARE(meter.value(u"localDay"_s).toString(), u"2026-03-14"_s);
        QCOMPARE(meter.value(u"monthlySecondsAtStart"_s).toInteger(), 120);
        QCOMPARE(road.rig.store.recordedDictations().size(), 1);
        // Answered only now, after the text was in.
        const int meterIndex = road.rig.backend.lastRequest(Mode::meter).index;
        QVERIFY(road.rig.backend.server().respond(meterIndex, HttpReply::json(200, QJsonObject{{u"ok"_s, true}})));
        QVERIFY(waitUntil([&] { return road.rig.backend.server().replyFinished(meterIndex); }));
    }

    void anEmptyRealtimeTranscriptIsUploaded()
    {
        Road road;
        // A transcript of only whitespace counts as empty, so the finish falls back to uploading
        // the recording.
        road.rig.realtime.setTranscripts({u" \n  "_s});
        QVERIFY(road.recordDictation());
        road.speak();
        QVERIFY(road.stopAndSettle());
        // One upload, one fallback line for the empty transcript, and the cleaned upload text is
        // what gets pasted.
        QCOMPARE(road.rig.backend.requestCount(Mode::transcribeAudio), 1);
        QCOMPARE(road.log.lines(u"dictation_fallback"_s),
                 QStringList{u"dictation_fallback from=openai reason=empty_realtime_transcript"_s});
        QCOMPARE(road.rig.inserter.pastedTexts().join(QString()), road.rig.backend.cleanedText());
    }

    void aFallbackRouteGoesStraightToTheUpload()
    {
        Road road;
        // With no realtime route the finish has no streamed text and uploads the recording, even
        // though nothing was spoken into a connection.
        road.rig.backend.setBehaviour(Mode::token, Behaviour::fail);
        QVERIFY(road.recordDictation());
        QVERIFY(road.stopAndSettle());
        QCOMPARE(road.rig.backend.requestCount(Mode::transcribeAudio), 1);
        QCOMPARE(road.log.lines(u"dictation_fallback"_s),
                 QStringList{u"dictation_fallback from=elevenlabs reason=token_request_failed"_s});
        // The clean-up body names the fallback route's speech provider and model, not the
        // backend's usual route.
        const QJsonObject cleanup = road.lastBody(Mode::streamedCleanup);
        QCOMPARE(cleanup.value(u"sttProvider"_s).toString(), u"openai"_s);
        QCOMPARE(cleanup.value(u"sttModel"_s).toString(), u"gpt-4o-mini-transcribe"_s);
        QCOMPARE(road.c().phase().kind(), Kind::idle);
    }

    void withoutPasteTrustTheWordsAreLeftOnTheClipboard_data()
    {
        QTest::addColumn<Started>("started");
        QTest::addColumn<QString>("spoken");
        QTest::addColumn<bool>("useClipboard");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("clipboard");
        // The first letter of a dictation transcript is raised ("so" becomes "So"), while an
        // instruction's transcript is left exactly as spoken.
        QTest::newRow("a dictation's transcript is left as spoken, with no clean-up run")
            << Started::dictation << u"so this is what i said"_s << false << accessibilityText + textOnClipboard
            << u"So this is what i said"_s;
        QTest::newRow("a short dictation, pasted without a clean-up anyway, is left the same way")
            << Started::dictation << u"hello world"_s << false << accessibilityText + textOnClipboard
            << u"Hello world"_s;
        QTest::newRow("an instruction's transcript is left, and nothing is composed")
            << Started::instruction << u"make this more polite"_s << false << accessibilityText + textOnClipboard
            << u"make this more polite"_s;
        // When the instruction works on the clipboard's text, that text stays on the clipboard and
        // the message repeats the spoken instruction instead.
        QTest::newRow("an instruction on the clipboard's text leaves that text where it was")
            << Started::instruction << u"make this more polite"_s << true
            << accessibilityText + u" Your instruction was: \"make this more polite\""_s
            << u"what the user had copied"_s;
    }
    void withoutPasteTrustTheWordsAreLeftOnTheClipboard()
    {
        QFETCH(Started, started);
        QFETCH(QString, spoken);
        QFETCH(bool, useClipboard);
        QFETCH(QString, message);
        QFETCH(QString, clipboard);
        Road road;
        // Paste permission is refused, so nothing can be pasted and the controller prompts for it.
        road.rig.pasteTrust.setTrusted(false);
        road.rig.realtime.setTranscripts({spoken});
        // The user's own clipboard content is set first, so the checks can tell whether it was
        // replaced.
        road.rig.pasteboard.copyTextFromElsewhere(u"what the user had copied"_s);
        road.c().setInstructionsUseClipboard(useClipboard);
        QVERIFY(startRecording(road, started));
        road.speak();
        QVERIFY(road.stopAndSettle(stopOf(started)));

        QCOMPARE(road.c().phase(), DictationPhase::failed(message));
        QCOMPARE(road.rig.pasteboard.text(), std::optional<QString>(clipboard));
        // Exactly one prompt, no paste, and no clean-up, composition or upload request in any row.
        QCOMPARE(road.rig.pasteTrust.promptCount(), 1);
        QVERIFY(road.rig.inserter.pastedTexts().isEmpty());
        QCOMPARE(road.rig.backend.requestCount(Mode::streamedCleanup) + road.rig.backend.requestCount(Mode::cleanup) +
                     road.rig.backend.requestCount(Mode::generate),
                 0);
        QCOMPARE(road.rig.backend.requestCount(Mode::transcribeAudio), 0);
        // The words were in hand, so no recording is kept on disk.
        QVERIFY(!QFile::exists(road.rig.keptRecordingPath()));
        // The failure clears by itself to idle, and the overlay hides.
        QVERIFY(waitUntil([&] { return road.c().phase().kind() == Kind::idle; }));
        QVERIFY(!road.rig.overlay.visible);
    }

    void aStreamBrokenAfterAPartialPasteKeepsWhatArrived()
    {
        Road road;
        // The streamed clean-up breaks partway through its reply.
        road.rig.backend.setBehaviour(Mode::streamedCleanup, Behaviour::breakMidway);
        // Pacing slows the stream so some pieces are pasted before it breaks.
        road.rig.backend.setStreamPacing(6, 30ms);
        QVERIFY(road.recordDictation());
        QVERIFY(road.stopAndSettle());
        QCOMPARE(road.c().phase().kind(), Kind::idle);
        const QString pasted = road.rig.inserter.pastedTexts().join(QString());
        QVERIFY(!pasted.isEmpty());
        // What went in is a strict prefix of the cleaned text: non-empty, and not all of it.
        QVERIFY(road.rig.backend.cleanedText().startsWith(pasted));
        QVERIFY(pasted != road.rig.backend.cleanedText());
        // Only the fallback lines about the interruption are compared; the break after a partial
        // paste has its own reason.
        QCOMPARE(road.log.lines(u"dictation_fallback"_s).filter(u"stream_interrupted"_s),
                 QStringList{u"dictation_fallback from=cerebras reason=stream_interrupted_after_partial"_s});
        // The dictation is recorded with what was actually pasted, not with the whole cleaned
        // text.
        QCOMPARE(road.rig.store.recordedDictations(), (QList<FakeAppDataStore::RecordedDictation>{{pasted, 1.5}}));
    }

    void aCleanUpFailingBeforeAnyPastePastesTheTranscript_data()
    {
        QTest::addColumn<bool>("pasteFails");
        QTest::newRow("the transcript is pasted instead") << false;
        QTest::newRow("only when that paste fails too does the dictation fail") << true;
    }
    void aCleanUpFailingBeforeAnyPastePastesTheTranscript()
    {
        QFETCH(bool, pasteFails);
        Road road;
        road.rig.realtime.setTranscripts({u"so this is what i said"_s});
        // The streamed clean-up fails before sending anything, so the transcript is the only text
        // left.
        road.rig.backend.setBehaviour(Mode::streamedCleanup, Behaviour::fail);
        // In the second row every paste attempt fails, so even the transcript cannot go in.
        road.rig.inserter.failEveryAttempt(pasteFails);
        QVERIFY(road.recordDictation());
        road.speak();
        QVERIFY(road.stopAndSettle());
        QCOMPARE(road.log.lines(u"dictation_fallback"_s),
                 QStringList{u"dictation_fallback from=cerebras reason=cleanup_failed"_s});
        if (pasteFails) {
            // With both the clean-up and the paste failing, the phase shows the paste error and
            // nothing is recorded.
            QCOMPARE(road.c().phase(), DictationPhase::failed(desktop::errorDescription(
                                           desktop::PasteboardInserterError::couldNotPostPaste)));
            QVERIFY(road.rig.store.recordedDictations().isEmpty());
            return;
        }
        QCOMPARE(road.c().phase().kind(), Kind::idle);
        // With a working paste the transcript goes in with its first letter raised and is recorded
        // the same way.
        QCOMPARE(road.rig.inserter.pastedTexts(), QStringList{u"So this is what i said"_s});
        QCOMPARE(road.rig.store.recordedDictations(),
                 (QList<FakeAppDataStore::RecordedDictation>{{u"So this is what i said"_s, 1.5}}));
    }

    void aPasteErrorMidwayIsRetriedOnceWithTheWholeText_data()
    {
        QTest::addColumn<QList<int>>("failingAttempts");
        QTest::addColumn<QStringList>("pasted");
        QTest::addColumn<QString>("recorded");
        QTest::addColumn<QStringList>("fallbacks");
        // Row one traces as: attempt 1 pastes "Hello", attempt 2 (" big") fails, attempt 3 retries
        // with all that is left, " big world.".
        QTest::newRow("the retry delivers the rest")
            << QList<int>{2} << QStringList{u"Hello"_s, u" big world."_s} << u"Hello big world."_s << QStringList();
        // When attempt 3 fails too, only "Hello" went in and the failure is logged only: the phase
        // still ends idle, as checked below.
        QTest::newRow("a failed retry is only logged")
            << QList<int>{2, 3} << QStringList{u"Hello"_s} << u"Hello"_s
            << QStringList{u"dictation_fallback from=streaming-insertion reason=\"%1\""_s.arg(
                   desktop::errorDescription(desktop::PasteboardInserterError::couldNotPostPaste))};
        // When attempt 1 fails, nothing went in, so the retry carries the whole text in one paste.
        QTest::newRow("a failed first paste leaves the whole text to one paste")
            << QList<int>{1} << QStringList{u"Hello big world."_s} << u"Hello big world."_s << QStringList();
    }
    void aPasteErrorMidwayIsRetriedOnceWithTheWholeText()
    {
        QFETCH(QList<int>, failingAttempts);
        QFETCH(QStringList, pasted);
        QFETCH(QString, recorded);
        QFETCH(QStringList, fallbacks);
        Road road;
        // Three pieces, 80 ms apart, make a stream whose chunks can be counted by paste attempt.
        road.rig.backend.setCleanedText(u"Hello big world."_s);
        road.rig.backend.setStreamPieces({"Hello", " big", " world."}, 80ms);
        // Each listed attempt number fails once.
        for (int attempt : failingAttempts)
            road.rig.inserter.failAttempt(attempt);
        QVERIFY(road.recordDictation());
        QVERIFY(road.stopAndSettle());
        QCOMPARE(road.c().phase().kind(), Kind::idle);
        QCOMPARE(road.rig.inserter.pastedTexts(), pasted);
        QCOMPARE(road.rig.store.recordedDictations(), (QList<FakeAppDataStore::RecordedDictation>{{recorded, 1.5}}));
        QCOMPARE(road.log.lines(u"dictation_fallback"_s).filter(u"streaming-insertion"_s), fallbacks);
    }

    void aPasteTheTargetNeverAnsweredIsNotFollowedByAnother_data()
    {
        QTest::addColumn<bool>("cleanupFails");
        QTest::addColumn<int>("unanswered");
        QTest::addColumn<QStringList>("pasted");
        QTest::addColumn<QString>("leftOnClipboard");
        QTest::addColumn<QString>("notice");
        // Row two traces as: attempt 1 pastes "Hello", attempt 2 is never answered, so " big
        // world." is left on the clipboard and no attempt 3 follows.
        QTest::newRow("the first chunk unanswered: the whole text waits on the clipboard")
            << false << 1 << QStringList() << u"Hello big world."_s << u" The text is on the clipboard."_s;
        QTest::newRow("a later chunk unanswered: the rest waits on the clipboard")
            << false << 2 << QStringList{u"Hello"_s} << u" big world."_s << u" The rest is on the clipboard."_s;
        // With the clean-up failing, the whole transcript goes in one attempt; when that attempt
        // is not answered, all of it stays on the clipboard.
        QTest::newRow("a whole text unanswered stays on the clipboard")
            << true << 1 << QStringList() << u"Hello from the loopback service"_s
            << u" The text is on the clipboard."_s;
    }
    void aPasteTheTargetNeverAnsweredIsNotFollowedByAnother()
    {
        QFETCH(bool, cleanupFails);
        QFETCH(int, unanswered);
        QFETCH(QStringList, pasted);
        QFETCH(QString, leftOnClipboard);
        QFETCH(QString, notice);
        Road road;
        road.rig.realtime.setTranscripts({u"hello from the loopback service"_s});
        // Set before the cleaned text and pieces below, which the failing row then never streams.
        if (cleanupFails)
            road.rig.backend.setBehaviour(Mode::streamedCleanup, Behaviour::fail);
        road.rig.backend.setCleanedText(u"Hello big world."_s);
        road.rig.backend.setStreamPieces({"Hello", " big", " world."}, 80ms);
        // That attempt number gets no answer from the target application.
        road.rig.inserter.leaveAttemptUnanswered(unanswered);
        QVERIFY(road.recordDictation());
        road.speak();
        QVERIFY(road.stopAndSettle());

        // The keystroke it did not answer is the last one sent: neither the next chunk
        // nor the whole text goes after it.
        QCOMPARE(road.rig.inserter.attemptCount(), unanswered);
        QCOMPARE(road.rig.inserter.pastedTexts(), pasted);
        QCOMPARE(road.rig.inserter.textLeftOnClipboard(), leftOnClipboard);
        // Nothing brings the user's clipboard back over it; a clean-up that failed
        // before any paste finished its session, which had placed nothing, first.
        QCOMPARE(road.rig.inserter.restoreCount(), cleanupFails ? 1 : 0);
        QCOMPARE(road.c().phase(),
                 DictationPhase::failed(desktop::errorDescription(desktop::PasteboardInserterError::pasteUnanswered) +
                                        notice));
        // The overlay stays up to show the failure with its clipboard notice.
        QVERIFY(road.rig.overlay.visible);
    }

    void aRetryTheTargetNeverAnsweredLeavesTheRestOnTheClipboard()
    {
        Road road;
        road.rig.backend.setCleanedText(u"Hello big world."_s);
        road.rig.backend.setStreamPieces({"Hello", " big", " world."}, 80ms);
        // Attempt 2 fails and the retry, attempt 3, is not answered: three attempts in all,
        // "Hello" in, and " big world." left on the clipboard.
        road.rig.inserter.failAttempt(2);
        road.rig.inserter.leaveAttemptUnanswered(3);
        QVERIFY(road.recordDictation());
        QVERIFY(road.stopAndSettle());
        QCOMPARE(road.rig.inserter.attemptCount(), 3);
        QCOMPARE(road.rig.inserter.pastedTexts(), QStringList{u"Hello"_s});
        QCOMPARE(road.rig.inserter.textLeftOnClipboard(), u" big world."_s);
        QCOMPARE(road.c().phase(),
                 DictationPhase::failed(desktop::errorDescription(desktop::PasteboardInserterError::pasteUnanswered) +
                                        u" The rest is on the clipboard."_s));
    }

    void whiteSpaceAroundTheStreamNeverReachesTheApplication()
    {
        Road road;
        // Leading and trailing whitespace of the whole stream is dropped, while the space between
        // the pieces is kept, giving "Hello world".
        road.rig.backend.setStreamPieces({"\n  Hello", " world\n"}, 30ms);
        QVERIFY(road.recordDictation());
        QVERIFY(road.stopAndSettle());
        QCOMPARE(road.rig.inserter.pastedTexts().join(QString()), u"Hello world"_s);
    }

    // The service's text needs no token: a refresh that fails at the finish, or never
    // answers, costs the clean-up, not the words.
    void aTokenFailureAtTheFinishPastesWhatTheServiceHeard_data()
    {
        QTest::addColumn<bool>("hangs");
        QTest::newRow("the refresh fails") << false;
        QTest::newRow("the refresh never answers") << true;
    }
    void aTokenFailureAtTheFinishPastesWhatTheServiceHeard()
    {
        QFETCH(bool, hangs);
        // A short finish timeout lets the row where the refresh never answers settle quickly.
        Road road([](ControllerRig &rig) { rig.timing.finishTokenTimeout = 100ms; });
        road.rig.realtime.setTranscripts({u"so this is what i said"_s});
        QVERIFY(road.recordDictation());
        road.speak();
        // The connection is open before tokens are made to fail, so only the finish's refresh is
        // affected, not the start's.
        QVERIFY(waitUntil([&] { return road.rig.realtime.connectionCount() == 1; }));
        if (hangs)
            road.rig.auth.holdTokenRequests(true);
        else
            road.rig.auth.failTokenRequestsWith(signInFirst);
        QVERIFY(road.stopAndSettle());
        // Held token requests are released after the check, so none stays waiting when the Road is
        // destroyed.
        road.rig.auth.holdTokenRequests(false);
        QCOMPARE(road.c().phase(), DictationPhase::idle());
        // The realtime transcript goes in with its first letter raised, with no clean-up and no
        // meter report.
        QCOMPARE(road.rig.inserter.pastedTexts(), QStringList{u"So this is what i said"_s});
        QCOMPARE(road.rig.store.recordedDictations(),
                 (QList<FakeAppDataStore::RecordedDictation>{{u"So this is what i said"_s, 1.5}}));
        QCOMPARE(road.log.lines(u"dictation_fallback"_s),
                 QStringList{u"dictation_fallback from=cerebras reason=token_refresh_failed"_s});
        QCOMPARE(road.rig.backend.requestCount(Mode::streamedCleanup) + road.rig.backend.requestCount(Mode::meter), 0);
        QVERIFY(road.rig.realtime.waitForDisconnected(0));
        // The realtime session is released, the connection is closed, and nothing is kept on disk.
        QVERIFY(road.rig.sessions[0].expired());
        QVERIFY(!road.c().hasActiveRealtimeTranscription());
        QVERIFY(!QFile::exists(road.rig.keptRecordingPath()));
    }

    void aFailureAfterTheWordsWereHeardKeepsThem_data()
    {
        QTest::addColumn<Started>("started");
        QTest::addColumn<Failing>("failing");
        QTest::addColumn<QString>("message"); // empty: no failure is shown
        QTest::addColumn<QStringList>("pasted");
        QTest::addColumn<QString>("clipboard");
        QTest::addColumn<QString>("note");
        QTest::addColumn<QString>("fallback");
        QTest::addColumn<bool>("useClipboard");
        // The same words are spoken in every row; the note row expects a different saved text.
        const QString spoken = u"make this more polite"_s;
        const QString told = u" Your instruction was: \"make this more polite\""_s;
        QTest::newRow("an instruction whose token refresh fails leaves what was said on the clipboard")
            << Started::instruction << Failing::token << signInFirst + onClipboard << QStringList() << spoken
            << QString() << u"dictation_fallback from=openai-instructions reason=token_refresh_failed"_s << false;
        QTest::newRow("an instruction the backend cannot compose leaves what was said on the clipboard")
            << Started::instruction << Failing::generate << LoopbackBackend::kServerErrorMessage + onClipboard
            << QStringList() << spoken << QString()
            << u"dictation_fallback from=openai-instructions reason=generate_failed"_s << false;
        QTest::newRow("an instruction on the clipboard's text whose token refresh fails leaves that text there")
            << Started::instruction << Failing::token << signInFirst + told << QStringList() << QString() << QString()
            << u"dictation_fallback from=openai-instructions reason=token_refresh_failed"_s << true;
        QTest::newRow("an instruction on the clipboard's text the backend cannot compose leaves that text there")
            << Started::instruction << Failing::generate << LoopbackBackend::kServerErrorMessage + told << QStringList()
            << QString() << QString() << u"dictation_fallback from=openai-instructions reason=generate_failed"_s
            << true;
        QTest::newRow("a note whose clean-up fails is saved as spoken")
            << Started::note << Failing::cleanup << QString() << QStringList() << QString()
            << u"Hello from the loopback backend"_s << u"dictation_fallback from=cleanup reason=cleanup_failed"_s
            << false;
    }
    void aFailureAfterTheWordsWereHeardKeepsThem()
    {
        QFETCH(Started, started);
        QFETCH(Failing, failing);
        QFETCH(QString, message);
        QFETCH(QStringList, pasted);
        QFETCH(QString, clipboard);
        QFETCH(QString, note);
        QFETCH(QString, fallback);
        QFETCH(bool, useClipboard);
        Road road;
        road.rig.realtime.setTranscripts({u"make this more polite"_s});
        road.rig.pasteboard.copyTextFromElsewhere(u"what the user had copied"_s);
        road.c().setInstructionsUseClipboard(useClipboard);
        // Clean-up and composition failures are set on the backend before the start; a token
        // failure is set after speaking, so the start's own token still succeeds.
        switch (failing) {
        case Failing::cleanup: road.rig.backend.setBehaviour(Mode::cleanup, Behaviour::fail); break;
        case Failing::generate: road.rig.backend.setBehaviour(Mode::generate, Behaviour::fail); break;
        default: break;
        }
        QVERIFY(startRecording(road, started));
        road.speak();
        if (failing == Failing::token)
            road.rig.auth.failTokenRequestsWith(signInFirst);
        QVERIFY(road.stopAndSettle(stopOf(started)));

        if (message.isEmpty())
            QVERIFY(road.c().phase().kind() != Kind::failed);
        else
            QCOMPARE(road.c().phase(), DictationPhase::failed(message));
        QCOMPARE(road.rig.inserter.pastedTexts(), pasted);
        // Either what was said replaced the clipboard, or the user's copied text is still there.
        if (!clipboard.isEmpty())
            QCOMPARE(road.rig.pasteboard.text(), std::optional<QString>(clipboard));
        else
            QCOMPARE(road.rig.pasteboard.text(), std::optional<QString>(u"what the user had copied"_s));
        // value(0) gives a default note with empty text when no note was saved, so an empty "note"
        // column means no note at all.
        QCOMPARE(road.rig.store.notes().value(0).text, note);
        QCOMPARE(road.log.lines(u"dictation_fallback"_s), QStringList{fallback});
        // Words in hand: there was no reason to keep the recording.
        QVERIFY(!QFile::exists(road.rig.keptRecordingPath()));
    }

    void anUploadThatFailsKeepsTheRecording_data()
    {
        QTest::addColumn<Started>("started");
        QTest::addColumn<Failing>("failing");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("fallback");
        QTest::newRow("a dictation on the fallback route, with the backend down")
            << Started::dictation << Failing::upload << LoopbackBackend::kServerErrorMessage + kept
            << u"dictation_fallback from=wav-upload reason=upload_failed"_s;
        QTest::newRow("a dictation on the fallback route whose token refresh fails at the finish")
            << Started::dictation << Failing::token << signInFirst + kept
            << u"dictation_fallback from=wav-upload reason=token_refresh_failed"_s;
        QTest::newRow("a note, with the backend down")
            << Started::note << Failing::upload << LoopbackBackend::kServerErrorMessage + kept
            << u"dictation_fallback from=wav-upload reason=upload_failed"_s;
        QTest::newRow("an instruction on the fallback route, with the backend down")
            << Started::instruction << Failing::upload << LoopbackBackend::kServerErrorMessage + kept
            << u"dictation_fallback from=wav-upload reason=upload_failed"_s;
    }
    void anUploadThatFailsKeepsTheRecording()
    {
        QFETCH(Started, started);
        QFETCH(Failing, failing);
        QFETCH(QString, message);
        QFETCH(QString, fallback);
        Road road;
        // Both the route request and the upload fail, so every kind starts on the fallback route
        // and its finish ends in a failed upload.
        road.rig.backend.setBehaviour(Mode::token, Behaviour::fail);
        road.rig.backend.setBehaviour(Mode::transcribeAudio, Behaviour::fail);
        QVERIFY(startRecording(road, started));
        // The recorder fake returns these bytes as the finished recording; the kept file must hold
        // exactly them.
        road.rig.recorder.setRecording({QByteArrayLiteral("RIFF-what-was-said"), 2.0});
        if (failing == Failing::token)
            road.rig.auth.failTokenRequestsWith(signInFirst);
        QVERIFY(road.stopAndSettle(stopOf(started)));

        QCOMPARE(road.c().phase(), DictationPhase::failed(message));
        QCOMPARE(road.log.lines(u"dictation_fallback"_s).filter(u"wav-upload"_s), QStringList{fallback});
        const QString path = road.rig.keptRecordingPath();
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArrayLiteral("RIFF-what-was-said"));
        // The kept file is readable and writable by its owner only, and its directory is also open
        // to its owner only.
        QCOMPARE(QFile::permissions(path) & everyone, QFile::ReadOwner | QFile::WriteOwner);
        QCOMPARE(QFile::permissions(road.rig.keptRecordingDirectory()) & everyone,
                 QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // Exactly one recording_kept event, and it names the kept file's path.
        QCOMPARE(road.log.controllerEvents(u"recording_kept"_s).size(), 1);
        QVERIFY(road.log.controllerEvents(u"recording_kept"_s)[0].contains(u"file="_s + path));
        QVERIFY(road.rig.inserter.pastedTexts().isEmpty());
        // The target goes back to insertion whichever kind was started.
        QCOMPARE(road.c().target(), DictationTarget::insertion);
    }

    void onlyTheLastFailedRecordingIsKeptAndSigningOutDeletesIt()
    {
        Road road;
        road.rig.backend.setBehaviour(Mode::token, Behaviour::fail);
        road.rig.backend.setBehaviour(Mode::transcribeAudio, Behaviour::fail);
        // Two failed dictations in a row; each would keep its recording.
        for (const QByteArray &wav : {QByteArrayLiteral("RIFF-first"), QByteArrayLiteral("RIFF-second")}) {
            QVERIFY(startRecording(road, Started::dictation));
            road.rig.recorder.setRecording({wav, 2.0});
            QVERIFY(road.stopAndSettle());
        }
        const QDir directory(road.rig.keptRecordingDirectory());
        // Only one file remains, under a single fixed name; listing hidden files too shows nothing
        // else was left beside it.
        QCOMPARE(directory.entryList(QDir::Files | QDir::Hidden), QStringList{u"unsent-recording.wav"_s});
        QFile file(road.rig.keptRecordingPath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The file holds the second recording, so a later keep replaces an earlier one.
        QCOMPARE(file.readAll(), QByteArrayLiteral("RIFF-second"));
        file.close();

        // A session published again (a token refresh) is no sign-out.
        road.rig.auth.publish(ControllerRig::session(u"id-token-2"_s));
        QVERIFY(QFile::exists(road.rig.keptRecordingPath()));
        // Signing out deletes the kept recording.
        road.rig.auth.signOut();
        QVERIFY(!QFile::exists(road.rig.keptRecordingPath()));
    }

    void anUploadAnsweredWithNoWordsKeepsNothing_data()
    {
        QTest::addColumn<bool>("heardBeforeTheLineBroke");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QStringList>("pasted");
        QTest::addColumn<QStringList>("fallbacks");
        const QString empty = TaviBackendError::emptyResult().errorDescription();
        const QString answeredEmpty = u"dictation_fallback from=wav-upload reason=empty_upload_transcript"_s;
        QTest::newRow("nothing heard anywhere: the empty result, and the recording kept before stays")
            << false << empty << QStringList()
            << QStringList{u"dictation_fallback from=openai reason=empty_realtime_transcript"_s, answeredEmpty};
        QTest::newRow("words heard before the line broke are pasted, and nothing is kept")
            << true << empty + u" Only part of the dictation was pasted."_s << QStringList{u"The first sentence"_s}
            << QStringList{u"dictation_fallback from=openai reason=socket_disconnected"_s,
                           u"dictation_fallback from=openai reason=realtime_connection_lost"_s, answeredEmpty};
    }
    void anUploadAnsweredWithNoWordsKeepsNothing()
    {
        QFETCH(bool, heardBeforeTheLineBroke);
        QFETCH(QString, message);
        QFETCH(QStringList, pasted);
        QFETCH(QStringList, fallbacks);
        Road road;
        // The only copy of an earlier dictation lost to an outage.
        KeptRecording(road.rig.keptRecordingDirectory()).keep(QByteArrayLiteral("RIFF-an-earlier-dictation"));
        // The upload is answered with no words.
        road.rig.backend.setTranscript(QString());
        // A realtime transcript of a single space counts as empty, so the finish uploads.
        road.rig.realtime.setTranscripts({u" "_s});
        QVERIFY(road.recordDictation());
        QVERIFY(waitUntil([&] { return road.rig.realtime.connectionCount() == 1; }));
        road.speak();
        if (heardBeforeTheLineBroke) {
            // A commit and its transcript arrive before the line breaks; the wait below makes sure
            // the session holds the text before the drop.
            road.rig.realtime.sendCommitted(0);
            road.rig.realtime.sendTranscript(0, u"the first sentence"_s);
            QVERIFY(waitUntil([&] {
                const auto session = road.rig.sessions[0].lock();
                return session && !session->textSoFar().isEmpty();
            }));
            // Dropping the line logs two fallback lines, the socket's and the lost connection's,
            // as the row expects.
            road.rig.realtime.connection(0).drop();
            QVERIFY(waitUntil([&] { return !road.log.lines(u"dictation_fallback"_s).isEmpty(); }));
        }
        QVERIFY(road.stopAndSettle());

        // The empty-result failure is shown, with a note of a partial paste when the first
        // sentence went in.
        QCOMPARE(road.c().phase(), DictationPhase::failed(message));
        QCOMPARE(road.rig.backend.requestCount(Mode::transcribeAudio), 1);
        QCOMPARE(road.rig.inserter.pastedTexts(), pasted);
        QCOMPARE(road.log.lines(u"dictation_fallback"_s), fallbacks);
        QFile file(road.rig.keptRecordingPath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The earlier recording is still the kept one, so an upload answered with no words keeps
        // nothing new.
        QCOMPARE(file.readAll(), QByteArrayLiteral("RIFF-an-earlier-dictation"));
        QCOMPARE(road.log.controllerEvents(u"recording_kept"_s).size(), 1); // the earlier one only
    }

    void quittingWhileAFinishIsUnderWayKeepsTheRecording_data()
    {
        QTest::addColumn<Started>("started");
        QTest::addColumn<Mode>("stalled");
        QTest::addColumn<Kind>("phase");
        QTest::newRow("a dictation whose upload is on its way")
            << Started::dictation << Mode::transcribeAudio << Kind::transcribing;
        QTest::newRow("a dictation being cleaned up") << Started::dictation << Mode::streamedCleanup << Kind::cleaning;
        QTest::newRow("an instruction being composed") << Started::instruction << Mode::generate << Kind::cleaning;
        QTest::newRow("a note being cleaned up") << Started::note << Mode::cleanup << Kind::cleaning;
    }
    void quittingWhileAFinishIsUnderWayKeepsTheRecording()
    {
        QFETCH(Started, started);
        QFETCH(Mode, stalled);
        QFETCH(Kind, phase);
        Road road;
        // An empty realtime transcript sends the dictation to the upload in the row that stalls
        // the upload; the other rows get words and stall a later request.
        road.rig.realtime.setTranscripts({stalled == Mode::transcribeAudio ? QString() : u"what was said"_s});
        // Whichever request the row names never answers, holding the finish in that row's phase.
        road.rig.backend.setBehaviour(stalled, Behaviour::stall);
        QVERIFY(startRecording(road, started));
        // These bytes must appear in the kept file once the quit keeps the unfinished recording.
        road.rig.recorder.setRecording({QByteArrayLiteral("RIFF-still-being-finished"), 2.0});
        road.speak();
        (road.c().*stopOf(started))();
        // Waiting for the stalled request to reach the server makes sure the finish is under way
        // before the quit.
        QVERIFY(waitUntil([&] { return road.rig.backend.requestCount(stalled) == 1; }));
        QCOMPARE(road.c().phase().kind(), phase);

        // Keeping the unfinished recording writes it to disk at once; the file is read right after
        // with no wait.
        road.c().keepUnfinishedRecording();

        QFile file(road.rig.keptRecordingPath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArrayLiteral("RIFF-still-being-finished"));
        // Lets the finish end so it does not outlive the Road.
        answerTheStalledRequest(road, stalled);
    }

    void quittingKeepsNothingOnceTheFinishIsOver_data()
    {
        QTest::addColumn<bool>("signedIn");
        QTest::newRow("a dictation that went in") << true;
        QTest::newRow("a finish under way for a user who signed out") << false;
    }
    void quittingKeepsNothingOnceTheFinishIsOver()
    {
        QFETCH(bool, signedIn);
        Road road;
        // The signed-in row finishes normally; the signed-out row leaves its streamed clean-up
        // stalled and signs out while it waits.
        road.rig.backend.setBehaviour(Mode::streamedCleanup, signedIn ? Behaviour::succeed : Behaviour::stall);
        QVERIFY(road.recordDictation());
        road.speak();
        if (signedIn) {
            QVERIFY(road.stopAndSettle());
        } else {
            road.c().stopDictation();
            QVERIFY(waitUntil([&] { return road.rig.backend.requestCount(Mode::streamedCleanup) == 1; }));
            road.rig.auth.signOut();
        }
        // Neither a finished dictation nor one whose user has signed out leaves anything to keep.
        road.c().keepUnfinishedRecording();
        QVERIFY(!QFile::exists(road.rig.keptRecordingPath()));
        // Only the signed-out row has a stalled request left to answer.
        if (!signedIn)
            answerTheStalledRequest(road, Mode::streamedCleanup);
    }

    void aLaunchThatIsNotSignedInYetLeavesTheKeptRecording()
    {
        // A bare rig without a Road: no session is published before the controller is made.
        ControllerRig rig;
        // A recording from an earlier run is written before the controller exists.
        QVERIFY(QDir().mkpath(rig.keptRecordingDirectory()));
        QFile earlier(rig.keptRecordingPath());
        QVERIFY(earlier.open(QIODevice::WriteOnly));
        earlier.write("RIFF-from-an-earlier-run");
        earlier.close();
        rig.makeRoad();
        // The restore at launch finds nothing (offline, or the keyring answers late).
        rig.auth.signOut();
        QVERIFY(QFile::exists(rig.keptRecordingPath()));
    }

    // --- the realtime connection lost while recording

    void aRealtimeTextThatMayLackWordsIsReplacedByTheWholeRecording_data()
    {
        QTest::addColumn<Cut>("cut");
        QTest::addColumn<bool>("uploadFails");
        QTest::addColumn<QStringList>("fallbacks");
        const QString dropped = u"dictation_fallback from=openai reason=socket_disconnected"_s;
        const QString lost = u"dictation_fallback from=openai reason=realtime_connection_lost"_s;
        const QString unanswered = u"dictation_fallback from=openai reason=realtime_unanswered"_s;
        QTest::newRow("a line lost while recording: the upload transcribes the whole recording")
            << Cut::lineDrops << false << QStringList{dropped, lost};
        QTest::newRow("a line lost, and the upload fails too: the partial text is pasted and the recording kept")
            << Cut::lineDrops << true << QStringList{dropped, lost};
        QTest::newRow("the rest answered after the watchdog: the upload transcribes the whole recording")
            << Cut::answeredLate << false << QStringList{unanswered};
        QTest::newRow("the rest answered after the watchdog, and the upload fails: the partial text is pasted")
            << Cut::answeredLate << true << QStringList{unanswered};
        QTest::newRow("a message over the size limit closes the line: the upload transcribes the whole recording")
            << Cut::oversizedMessage << false << QStringList{dropped, lost};
        QTest::newRow("a transcript grown over the size limit: the upload transcribes the whole recording")
            << Cut::oversizedTranscript << false
            << QStringList{u"dictation_fallback from=openai reason=transcript_too_long"_s, lost};
    }
    void aRealtimeTextThatMayLackWordsIsReplacedByTheWholeRecording()
    {
        QFETCH(Cut, cut);
        QFETCH(bool, uploadFails);
        QFETCH(QStringList, fallbacks);
        // A short watchdog makes the answeredLate row's 1500 ms delay arrive long after the finish
        // stopped waiting.
        Road road([](ControllerRig &rig) { rig.realtimeTiming.watchdog = 300ms; });
        // With the upload failing, the partial realtime text is all that is left to paste.
        if (uploadFails)
            road.rig.backend.setBehaviour(Mode::transcribeAudio, Behaviour::fail);
        QVERIFY(road.recordDictation());
        QVERIFY(waitUntil([&] { return road.rig.realtime.connectionCount() == 1; }));
        road.speak();
        // The service's own voice detection commits the first sentence during a pause.
        road.rig.realtime.sendCommitted(0);
        road.rig.realtime.sendTranscript(0, u"the first sentence"_s);
        // Polls until the session's text so far ends with the given text, which shows the realtime
        // answer was taken in.
        const auto heard = [&](const QString &text) {
            return waitUntil([&] {
                const auto session = road.rig.sessions[0].lock();
                return session && session->textSoFar().endsWith(text);
            });
        };
        QVERIFY(heard(u"the first sentence"_s));
        switch (cut) {
        case Cut::lineDrops: road.rig.realtime.connection(0).drop(); break;
        case Cut::answeredLate:
            // The rest is on its way, but only long after the finish has stopped waiting.
            road.rig.realtime.setAnswerDelay(1500ms);
            break;
        case Cut::oversizedMessage:
            // One character over the message limit, sent as a single transcript, makes the line
            // close.
            road.rig.realtime.sendTranscript(0, QString(kRealtimeMessageLimit + 1, u'x'));
            break;
        case Cut::oversizedTranscript: {
            // Three pieces of a third of the limit each; after the first sentence and single-space
            // joins, the text is 18 + 3 + 3 x (limit / 3) characters, which is over the limit even
            // after rounding down.
            const QString third(kRealtimeTranscriptLimit / 3, u'y');
            road.rig.realtime.sendTranscript(0, third);
            QVERIFY(heard(third));
            road.rig.realtime.sendTranscript(0, third);
            // The joined text so far ends with two pieces separated by one space.
            QVERIFY(heard(third + u' ' + third));
            road.rig.realtime.sendTranscript(0, third);
            break;
        }
        }
        // A late answer logs nothing until the finish, so only the other cuts wait for a fallback
        // line here.
        if (cut != Cut::answeredLate)
            QVERIFY(waitUntil([&] { return !road.log.lines(u"dictation_fallback"_s).isEmpty(); }));
        // More audio after the cut, which the realtime text cannot contain but the upload can.
        road.speak();
        QVERIFY(road.stopAndSettle());

        // Every row uploads the whole recording exactly once.
        QCOMPARE(road.rig.backend.requestCount(Mode::transcribeAudio), 1);
        if (!uploadFails) {
            QCOMPARE(road.log.lines(u"dictation_fallback"_s), fallbacks);
            // The clean-up got the upload's transcript, not the cut realtime text, and nothing was
            // kept since the words went in.
            QCOMPARE(road.lastBody(Mode::streamedCleanup).value(u"text"_s).toString(),
                     u"hello from the loopback backend"_s);
            QCOMPARE(road.rig.inserter.pastedTexts().join(QString()), road.rig.backend.cleanedText());
            QCOMPARE(road.c().phase().kind(), Kind::idle);
            QVERIFY(!QFile::exists(road.rig.keptRecordingPath()));
            return;
        }
        // The failed upload adds its own line after the realtime ones.
        fallbacks.append(u"dictation_fallback from=wav-upload reason=upload_failed"_s);
        QCOMPARE(road.log.lines(u"dictation_fallback"_s), fallbacks);
        // Only the realtime text heard before the cut went in, with its first letter raised and no
        // clean-up.
        QCOMPARE(road.rig.inserter.pastedTexts(), QStringList{u"The first sentence"_s});
        QCOMPARE(road.rig.backend.requestCount(Mode::streamedCleanup), 0);
        // The message stacks the server error, the partial-paste notice and the kept-recording
        // notice.
        QCOMPARE(road.c().phase(), DictationPhase::failed(LoopbackBackend::kServerErrorMessage +
                                                          u" Only part of the dictation was pasted."_s + kept));
        QVERIFY(road.rig.overlay.visible);
        QVERIFY(QFile::exists(road.rig.keptRecordingPath()));
        QCOMPARE(road.rig.store.recordedDictations(),
                 (QList<FakeAppDataStore::RecordedDictation>{{u"The first sentence"_s, 1.5}}));
    }

    void aMicrophoneThatGoesAwayEndsTheRecordingAndItsTextStillGoesIn_data()
    {
        QTest::addColumn<Started>("started");
        QTest::addColumn<bool>("cleanupFails");
        QTest::addColumn<QString>("delivered");
        QTest::newRow("a dictation is cleaned up and pasted as it streams")
            << Started::dictation << false << u"Hello, cleaned up."_s;
        QTest::newRow("a dictation whose clean-up fails is pasted whole as spoken")
            << Started::dictation << true << u"Hello from the loopback service"_s;
        QTest::newRow("an instruction is composed and pasted")
            << Started::instruction << false << u"Dear team, the loopback backend wrote this."_s;
        QTest::newRow("a note is saved, nothing is pasted") << Started::note << false << QString();
    }
    void aMicrophoneThatGoesAwayEndsTheRecordingAndItsTextStillGoesIn()
    {
        QFETCH(Started, started);
        QFETCH(bool, cleanupFails);
        QFETCH(QString, delivered);
        Road road;
        // The note row expects this cleaned text as the saved note.
        road.rig.backend.setCleanedText(u"Hello, cleaned up."_s);
        if (cleanupFails)
            road.rig.backend.setBehaviour(Mode::streamedCleanup, Behaviour::fail);
        road.rig.realtime.setTranscripts(
            {started == Started::instruction ? u"make this more polite"_s : u"hello from the loopback service"_s});
        QVERIFY(startRecording(road, started));
        road.speak();

        // The microphone going away ends the recording at once: the phase has already left
        // recording, and the recorder was stopped exactly once.
        road.rig.recorder.loseMicrophone();
        // Ended as a press would have: no recording shown over a capture that is gone.
        QVERIFY(!road.c().phase().isRecording());
        QCOMPARE(road.rig.recorder.stopCount(), 1);
        QVERIFY(waitUntil([&] { return road.c().phase().isSettled(); }));

        // The finish still delivers its text, but the phase ends as this failure so the user
        // learns the recording was cut short.
        QCOMPARE(road.c().phase(), DictationPhase::failed(u"The microphone stopped, so the recording ended early."_s));
        QVERIFY(road.rig.overlay.visible);
        QCOMPARE(road.c().target(), DictationTarget::insertion);
        QCOMPARE(road.rig.inserter.pastedTexts().join(QString()), delivered);
        if (started == Started::note)
            QCOMPARE(road.rig.store.notes().value(0).text, u"Hello, cleaned up."_s);
        // One recorded dictation for every kind, the note included.
        QCOMPARE(road.rig.store.recordedDictations().size(), 1);
        // The early end plays "Tink" after the start's "Pop".
        QCOMPARE(road.rig.sounds.played(), (QStringList{u"Pop"_s, u"Tink"_s}));
        // A failure like any other: it goes, and the next dictation ends without it.
        QVERIFY(waitUntil([&] { return road.c().phase().kind() == Kind::idle; }));
        // A second dictation, ended by a press, settles to idle, so the early-end failure does not
        // carry over.
        road.rig.realtime.setTranscripts({u"hello again from the loopback service"_s});
        QVERIFY(road.recordDictation());
        road.speak();
        QVERIFY(road.stopAndSettle());
        QCOMPARE(road.c().phase(), DictationPhase::idle());
    }

    void aMicrophoneLostOutsideARecordingChangesNothing()
    {
        Road road;
        // With no recording under way, losing the microphone changes neither the phase nor the
        // recorder.
        road.rig.recorder.loseMicrophone();
        QCOMPARE(road.c().phase(), DictationPhase::idle());
        QCOMPARE(road.rig.recorder.stopCount(), 0);
    }

    void aLineThatClosesAfterTheLastAnswerLosesNothing()
    {
        // Long enough a quiet time that the line surely closes within it.
        Road road([](ControllerRig &rig) { rig.realtimeTiming.settle = 1s; });
        road.rig.realtime.setTranscripts({u"every word of the dictation"_s});
        // The last commit is answered in full, and the line ends soon after.
        OpenAIRealtimeServer &service = road.rig.realtime;
        service.setTextHandler([&service](WebSocketConnection &, const QString &text) {
            if (text.contains(u"input_audio_buffer.commit\""_s))
                QTimer::singleShot(100ms, &service, [&service] { service.drop(0); });
        });
        QVERIFY(road.recordDictation());
        road.speak();
        QVERIFY(road.stopAndSettle());

        // No upload: the realtime text already held every word, and the clean-up got it whole.
        QCOMPARE(road.rig.backend.requestCount(Mode::transcribeAudio), 0);
        QCOMPARE(road.lastBody(Mode::streamedCleanup).value(u"text"_s).toString(), u"every word of the dictation"_s);
        QCOMPARE(road.c().phase().kind(), Kind::idle);
        // Only the socket's own line is logged; unlike the lineDrops rows, no lost-connection line
        // follows.
        QCOMPARE(road.log.lines(u"dictation_fallback"_s),
                 QStringList{u"dictation_fallback from=openai reason=socket_disconnected"_s});
    }

    // --- a start on a network that drops what it is sent

    void aPressWhileTheRouteIsOnItsWayCallsTheStartOff()
    {
        Road road;
        // The route request hangs, so the hotkey press arrives during the start.
        road.rig.backend.setBehaviour(Mode::token, Behaviour::stall);
        road.c().startDictation();
        QVERIFY(waitUntil([&] { return road.rig.backend.requestCount(Mode::token) == 1; }));
        // A press while the start waits on its route cancels the start, logging one cancel event
        // and leaving the phase idle.
        road.c().handleDictationHotKey();
        QCOMPARE(road.log.controllerEvents(u"dictation_start_cancelled"_s).size(), 1);
        QCOMPARE(road.c().phase().kind(), Kind::idle);
        // The route that arrives after all starts nothing.
        const int routeIndex = road.rig.backend.lastRequest(Mode::token).index;
        // A valid route answered late must start nothing: a drop event is logged, no device, route
        // line or connection follows, and no phase change is published.
        QVERIFY(road.rig.backend.server().respond(
            routeIndex, HttpReply::json(200, QJsonObject{{u"token"_s, LoopbackPeers::realtimeToken},
                                                         {u"provider"_s, u"openai"_s}})));
        QVERIFY(waitUntil([&] { return !road.log.controllerEvents(u"dictation_start_dropped"_s).isEmpty(); }));
        QVERIFY(road.rig.recorder.startedDevices().isEmpty());
        QVERIFY(road.log.lines(u"dictation_route"_s).isEmpty());
        QCOMPARE(road.rig.realtime.connectionCount(), 0);
        QCOMPARE(road.c().phase().kind(), Kind::idle);
        QVERIFY(road.phases.isEmpty());
    }

    void aTokenRefreshThatHangsFailsTheStart()
    {
        // A short token timeout makes a hanging refresh fail the start quickly.
        Road road([](ControllerRig &rig) { rig.timing.startTokenTimeout = 50ms; });
        road.rig.auth.holdTokenRequests(true);
        road.c().startDictation();
        QVERIFY(waitUntil([&] { return road.c().phase().kind() == Kind::failed; }));
        QCOMPARE(road.c().phase(), DictationPhase::failed(startTimedOut));
        QVERIFY(road.rig.overlay.visible);
        // The refresh hangs, so no route request is ever sent.
        QCOMPARE(road.rig.backend.requestCount(Mode::token), 0);
        // The token that comes in after all starts nothing.
        road.rig.auth.holdTokenRequests(false);
        // Waits until every held token request has been answered, so a late token had its chance
        // to start something.
        QVERIFY(waitUntil([&] { return road.rig.auth.tokenAnswerCount() == road.rig.auth.tokenRequestCount(); }));
        QCOMPARE(road.rig.backend.requestCount(Mode::token), 0);
        QVERIFY(road.rig.recorder.startedDevices().isEmpty());
        // The late token leaves the start's failure unchanged.
        QCOMPARE(road.c().phase(), DictationPhase::failed(startTimedOut));
    }

    void aRecordingThatHasNotBegunInTimeNeverBegins()
    {
        // The route request gives up later than the start does.
        Road road([](ControllerRig &rig) { rig.timing.startDeadline = 200ms; });
        // A stalled route request outlasts the 200 ms start deadline, so the start fails before
        // the route arrives.
        road.rig.backend.setBehaviour(Mode::token, Behaviour::stall);
        road.c().startDictation();
        QVERIFY(waitUntil([&] { return road.c().phase().kind() == Kind::failed; }));
        QCOMPARE(road.c().phase(), DictationPhase::failed(startTimedOut));
        QVERIFY(road.rig.overlay.visible);
        QCOMPARE(road.log.controllerEvents(u"dictation_start_timed_out"_s).size(), 1);
        // The route request then falls back, and the start finds itself given up.
        QVERIFY(waitUntil([&] { return !road.log.controllerEvents(u"dictation_start_dropped"_s).isEmpty(); }));
        QCOMPARE(road.log.lines(u"dictation_fallback"_s),
                 QStringList{u"dictation_fallback from=elevenlabs reason=token_request_failed"_s});
        QVERIFY(road.rig.recorder.startedDevices().isEmpty());
        QCOMPARE(road.c().phase(), DictationPhase::failed(startTimedOut));
        // The next press starts afresh.
        road.rig.backend.setBehaviour(Mode::token, Behaviour::succeed);
        // With routes answering again, a new press records normally.
        QVERIFY(startRecording(road, Started::dictation));
    }

    // --- instructions

    void anInstructionIsComposedAndPasted_data()
    {
        QTest::addColumn<bool>("useClipboard");
        QTest::addColumn<int>("terms");
        QTest::newRow("spoken from scratch, without a dictionary") << false << 0;
        QTest::newRow("on the clipboard's text, with the first 100 of 150 terms") << true << 150;
    }
    void anInstructionIsComposedAndPasted()
    {
        QFETCH(bool, useClipboard);
        QFETCH(int, terms);
        Road road;
        QStringList dictionary;
        // Names the terms term0 to term149 in the second row; only the first 100 are expected in
        // the body.
        for (int i = 0; i < terms; ++i)
            dictionary.append(u"term%1"_s.arg(i));
        road.rig.store.setDictionary(dictionary);
        // Surrounding spaces and the trailing space are trimmed from the source text, while its
        // inner newline is kept.
        road.rig.pasteboard.copyTextFromElsewhere(u"  Dear team,\nthe text to rework. "_s);
        road.c().setInstructionsUseClipboard(useClipboard);
        road.rig.realtime.setTranscripts({u"make this more polite"_s});
        road.c().startInstruction();
        QVERIFY(waitUntil([&] { return road.c().phase().isRecording(); }));
        road.speak();
        QVERIFY(road.stopAndSettle(&AppController::stopInstruction));

        // An instruction shows both cleaning, while composing, and inserting, while pasting the
        // composition.
        QCOMPARE(road.phases,
                 (QList<Kind>{Kind::recording, Kind::transcribing, Kind::cleaning, Kind::inserting, Kind::idle}));
        const QString generated = u"Dear team, the loopback backend wrote this."_s;
        QCOMPARE(road.rig.inserter.pastedTexts(), QStringList{generated});
        QCOMPARE(road.rig.store.recordedDictations(), (QList<FakeAppDataStore::RecordedDictation>{{generated, 1.5}}));
        const QJsonObject body = road.lastBody(Mode::generate);
        QCOMPARE(body.value(u"instruction"_s).toString(), u"make this more polite"_s);
        QCOMPARE(body.value(u"locale"_s).toString(), QLocale::system().name());
        QCOMPARE(body.value(u"client"_s).toString(), u"mac-instructions"_s);
        QCOMPARE(body.value(u"sttProvider"_s).toString(), u"openai"_s);
        QCOMPARE(body.value(u"cleanupProvider"_s).toString(), u"openai"_s);
        QCOMPARE(body.value(u"cleanupModel"_s).toString(), u"gpt-5-nano"_s);
        QCOMPARE(body.value(u"localDay"_s).toString(), u"2026-03-14"_s);
        QCOMPARE(body.value(u"monthlySecondsAtStart"_s).toInteger(), 120);
        QVERIFY(body.value(u"style"_s).isObject());
        // source_text is present only when the clipboard is used, and dictionary only when there
        // are terms.
        QCOMPARE(body.contains(u"source_text"_s), useClipboard);
        if (useClipboard)
            QCOMPARE(body.value(u"source_text"_s).toString(), u"Dear team,\nthe text to rework."_s);
        QCOMPARE(body.contains(u"dictionary"_s), terms > 0);
        if (terms > 0)
            QCOMPARE(body.value(u"dictionary"_s).toArray().toVariantList(),
                     QJsonArray::fromStringList(dictionary.mid(0, 100)).toVariantList());
        // Thirteen keys always, plus one for source_text and one for the dictionary, so a
        // three-term body with the clipboard used would have fifteen keys.
        QCOMPARE(body.keys().size(), 13 + (useClipboard ? 1 : 0) + (terms > 0 ? 1 : 0));
        // The dictionary goes only in the body, not in a request header.
        QVERIFY(!road.rig.backend.lastRequest(Mode::generate).hasHeader("X-Tavi-Dictionary"));
    }

    void anEmptyCompositionFails_data()
    {
        QTest::addColumn<QByteArray>("reply");
        // A blank string, a missing text field and a non-string text all count as an empty
        // composition.
        QTest::newRow("blank text") << QByteArray(R"({"text":"  "})");
        QTest::newRow("no text") << QByteArray("{}");
        QTest::newRow("a number for text") << QByteArray(R"({"text":5})");
    }
    void anEmptyCompositionFails()
    {
        QFETCH(QByteArray, reply);
        Road road;
        road.rig.backend.setReply(Mode::generate, HttpReply::bytes(200, reply, "application/json"));
        road.c().startInstruction();
        QVERIFY(waitUntil([&] { return road.c().phase().isRecording(); }));
        QVERIFY(road.stopAndSettle(&AppController::stopInstruction));
        QCOMPARE(road.c().phase(),
                 DictationPhase::failed(TaviBackendError::emptyResult().errorDescription() + onClipboard));
        // The instruction's transcript is left on the clipboard, and nothing is pasted or
        // recorded.
        QCOMPARE(road.rig.pasteboard.text(), std::optional<QString>(u"hello from the loopback backend"_s));
        QVERIFY(road.rig.inserter.pastedTexts().isEmpty());
        QVERIFY(road.rig.store.recordedDictations().isEmpty());
    }

    // --- notes

    void aNoteIsCleanedUpAndSaved()
    {
        Road road;
        // The backend's transcript for the note; the clean-up body must carry it.
        road.rig.backend.setTranscript(u"two words"_s);
        road.c().startNoteRecording();
        QVERIFY(waitUntil([&] { return road.c().phase().isRecording(); }));
        // The dictation hotkey also stops a note recording.
        road.c().handleDictationHotKey();
        QVERIFY(waitUntil([&] { return road.c().phase().isSettled(); }));

        // A saved note shows a success phase, then returns to idle; its id is kept and the target
        // goes back to insertion.
        QCOMPARE(road.c().phase(), DictationPhase::success(u"Saved note"_s));
        QCOMPARE(road.c().lastCreatedNoteID(), std::optional<QString>(u"note-1"_s));
        QCOMPARE(road.c().target(), DictationTarget::insertion);
        // A note uses the non-streamed clean-up once and never the streamed one.
        QCOMPARE(road.rig.backend.requestCount(Mode::cleanup), 1);
        QCOMPARE(road.rig.backend.requestCount(Mode::streamedCleanup), 0);
        QCOMPARE(road.lastBody(Mode::cleanup).value(u"text"_s).toString(), u"two words"_s);
        // The note and the recorded dictation both hold the cleaned text, and nothing is pasted.
        QCOMPARE(road.rig.store.notes().value(0).text, road.rig.backend.cleanedText());
        QCOMPARE(road.rig.store.recordedDictations(),
                 (QList<FakeAppDataStore::RecordedDictation>{{road.rig.backend.cleanedText(), 1.5}}));
        QVERIFY(road.rig.inserter.pastedTexts().isEmpty());
        QVERIFY(waitUntil([&] { return road.c().phase().kind() == Kind::idle; }));
        QVERIFY(!road.rig.overlay.visible);
        QCOMPARE(road.phases,
                 (QList<Kind>{Kind::recording, Kind::transcribing, Kind::cleaning, Kind::success, Kind::idle}));
    }

    void aNoteThatCannotBeSavedKeepsItsTextOnTheClipboard()
    {
        Road road;
        // Creating the note fails with this message, which the phase repeats with the clipboard
        // notice.
        road.rig.store.failCreateNoteWith(u"You're offline or the server is unreachable."_s);
        road.c().startNoteRecording();
        QVERIFY(waitUntil([&] { return road.c().phase().isRecording(); }));
        QVERIFY(road.stopAndSettle(&AppController::stopNoteRecording));
        QCOMPARE(road.c().phase(),
                 DictationPhase::failed(
                     u"You're offline or the server is unreachable. The note's text is on the clipboard."_s));
        // The cleaned text is put on the clipboard, and no dictation is recorded.
        QCOMPARE(road.rig.pasteboard.text(), std::optional<QString>(road.rig.backend.cleanedText()));
        QVERIFY(road.rig.store.recordedDictations().isEmpty());
        QVERIFY(waitUntil([&] { return road.c().phase().kind() == Kind::idle; }));
    }
};

// Runs without creating a GUI application; the controller and its fakes need only a core event
// loop.
QTEST_GUILESS_MAIN(TestDictationRoad)
#include "tst_dictation_road.moc"
