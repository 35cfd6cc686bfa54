// The controller on the real road: starting a recording, and what ends one early (a network
// that drops the start, a lost connection, a microphone that goes away).
#include "Tavi_Ruved/dictation/tests/RoadFixture.h"
#include "Tavi_Ruved/dictation/realtime/RealtimeSocket.h"
#include "Tavi_Ruved/services/AudioRecorderError.h"

#include <QFile>
#include <QTest>

using namespace tavi;
using namespace tavi::testing;

class TestDictationRoadRecording : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // --- starting

    void aDictationRecordsOnTheBackendsRoute()
    {
        Road road;
        // recordDictation() returns false if no recording began, so every check after it assumes a
        // live session. The route's source must be the backend's own routing source, a realtime
        // transcription must be active, exactly one "Pop" must have played, and the overlay must
        // show.
        QVERIFY(road.recordDictation());
        QCOMPARE(road.c().activeDictationRoute()->source, LoopbackBackend::kRoutingSource);
        QVERIFY(road.c().hasActiveRealtimeTranscription());
        QCOMPARE(road.rig.sounds.played(), QStringList{u"Pop"_s});
        QVERIFY(road.rig.overlay.visible);
        // One refresh means the start asked the auth fake for a fresh token once before requesting
        // its route.
        QCOMPARE(road.rig.auth.refreshIfNeededCount(), 1);
        // The first warm-up came with the session.
        QVERIFY(waitUntil([&] { return road.rig.backend.requestCount(Mode::warm) == 2; }));
        // The warm-up body names the same clean-up provider that the route line below logs, so the
        // warm-up follows the chosen route.
        QCOMPARE(road.lastBody(Mode::warm).value(u"provider"_s).toString(), u"cerebras"_s);
        // The whole route line is compared, so adding, renaming or reordering a field in that log
        // line changes this expectation.
        QCOMPARE(road.log.lines(u"dictation_route"_s),
                 QStringList{u"dictation_route stt_provider=openai stt_model=gpt-4o-mini-transcribe "
                             "cleanup_provider=cerebras cleanup_model=gpt-oss-120b monthly_seconds=120 over_12h=false "
                             "source=loopback-router"_s});

        road.speak();
        // Connection 0 must receive exactly a 4800-byte run of 0x11 bytes after speak(), which
        // shows the recorder's PCM is handed on to the realtime socket unchanged.
        QVERIFY(waitUntil([&] { return road.rig.realtime.audio(0) == QByteArray(4800, '\x11'); }));
    }

    // Each row gives the start kind and the complete log that start must leave when its token
    // request fails. A dictation and an instruction fall back from different primaries and log
    // different sources.
    void anUnreachableBackendStillRecordsOnTheFallbackRoute_data()
    {
        QTest::addColumn<bool>("instruction");
        QTest::addColumn<QStringList>("lines");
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
    // A failed token request must not stop the recording. The start records on a fallback route
    // instead, with no realtime line at all.
    void anUnreachableBackendStillRecordsOnTheFallbackRoute()
    {
        QFETCH(bool, instruction);
        Road road;
        // Only the token mode fails; the rest of the backend answers normally.
        road.rig.backend.setBehaviour(Mode::token, Behaviour::fail);
        if (instruction)
            road.c().startInstruction();
        else
            road.c().startDictation();
        QVERIFY(waitUntil([&] { return road.c().phase().isRecording(); }));
        // On the fallback route nothing streams: no realtime transcription, no PCM handler on the
        // recorder, and no connection opened.
        QVERIFY(!road.c().hasActiveRealtimeTranscription());
        QVERIFY(!road.rig.recorder.hasPCMHandler());
        QCOMPARE(road.rig.realtime.connectionCount(), 0);
        // QTEST compares the whole log, not a filter, so any extra line written during this start
        // makes the test fail.
        QTEST(road.log.lines(), "lines");
    }

    void aRecorderThatCannotStartLeavesNothingOpen_data()
    {
        QTest::addColumn<bool>("instruction");
        QTest::newRow("a dictation") << false;
        QTest::newRow("an instruction, which also forgets its clipboard text") << true;
    }
    // A recorder that refuses to start must undo everything the start had set up, for dictations
    // and instructions alike.
    void aRecorderThatCannotStartLeavesNothingOpen()
    {
        QFETCH(bool, instruction);
        Road road;
        road.rig.recorder.failStartWith(AudioRecorderError::noInput());
        if (instruction) {
            // Clipboard text is staged so the instruction row can check that its source text is
            // forgotten on failure.
            road.rig.pasteboard.copyTextFromElsewhere(u"source text"_s);
            road.c().setInstructionsUseClipboard(true);
            road.c().startInstruction();
        } else {
            road.c().startDictation();
        }
        QVERIFY(waitUntil([&] { return road.c().phase().kind() == Kind::failed; }));
        // The shown message is the recorder error's what() text, passed through unchanged.
        QCOMPARE(road.c().phase().message(), QString::fromUtf8(AudioRecorderError::noInput().what()));
        // Released by the controller, the connection had nothing left holding it.
        QCOMPARE(road.rig.sessions.size(), 1);
        // rig.sessions holds weak references, so expired() proves the session object was destroyed
        // and not just detached.
        QVERIFY(road.rig.sessions[0].expired());
        QVERIFY(!road.c().activeDictationRoute());
        QVERIFY(!road.c().hasActiveRealtimeTranscription());
        QVERIFY(!road.rig.recorder.hasPCMHandler());
        // The overlay stays up to show the failure, while the target is reset to insertion and no
        // instruction text is kept.
        QVERIFY(road.rig.overlay.visible);
        QCOMPARE(road.c().target(), DictationTarget::insertion);
        QCOMPARE(road.c().activeInstructionSourceText(), std::nullopt);
    }

    // A cancel that arrives while the route request is in flight wins, even when that request
    // later resolves through the fallback.
    void aCancelDuringTheRouteRequestIsNotUndone()
    {
        Road road;
        road.rig.backend.setBehaviour(Mode::token, Behaviour::stall);
        road.c().startDictation();
        // Waiting for the token request makes the cancel land during the start, not before it.
        QVERIFY(waitUntil([&] { return road.rig.backend.requestCount(Mode::token) == 1; }));
        road.c().cancelDictation();
        // The stalled request times out into the fallback; the start then finds itself cancelled.
        QVERIFY(waitUntil([&] { return !road.log.lines(u"dictation_fallback"_s).isEmpty(); }));
        // After the fallback resolves, the start sees it was cancelled. It opens no device, logs
        // no route and hides the overlay.
        QCOMPARE(road.c().phase().kind(), Kind::idle);
        QVERIFY(road.rig.recorder.startedDevices().isEmpty());
        QVERIFY(!road.c().activeDictationRoute());
        QVERIFY(road.log.lines(u"dictation_route"_s).isEmpty());
        QVERIFY(!road.rig.overlay.visible);
        // The abandoned start no longer holds the front door.
        road.rig.backend.setBehaviour(Mode::token, Behaviour::succeed);
        // A second start succeeding shows that the abandoned start released its hold on the
        // controller.
        road.c().startDictation();
        QVERIFY(waitUntil([&] { return road.c().phase().isRecording(); }));
    }

    // Cancelling an instruction mid-recording discards the audio and sends nothing to be
    // transcribed or generated.
    void aCancelledRecordingIsDroppedUnheard()
    {
        Road road;
        road.rig.pasteboard.copyTextFromElsewhere(u"source text"_s);
        road.c().setInstructionsUseClipboard(true);
        road.c().startInstruction();
        QVERIFY(waitUntil([&] { return road.c().phase().isRecording(); }));
        // The realtime connection must be open before the cancel, so the cancel has a line to
        // close.
        QVERIFY(waitUntil([&] { return road.rig.realtime.connectionCount() == 1; }));
        road.c().cancelDictation();
        // cancelDictation() acts at once: the phase is idle with no wait, and the target and
        // clipboard source text are reset.
        QCOMPARE(road.c().phase(), DictationPhase::idle());
        QCOMPARE(road.c().target(), DictationTarget::insertion);
        QCOMPARE(road.c().activeInstructionSourceText(), std::nullopt);
        QCOMPARE(road.rig.recorder.discardCount(), 1);
        QVERIFY(!road.rig.recorder.hasPCMHandler());
        QVERIFY(!road.c().activeDictationRoute());
        // A zero timeout means the realtime line must already be disconnected when cancel returns.
        QVERIFY(road.rig.realtime.waitForDisconnected(0));
        // "Pop" marks the start and "Tink" the cancel.
        QCOMPARE(road.rig.sounds.played(), (QStringList{u"Pop"_s, u"Tink"_s}));
        QVERIFY(!road.rig.overlay.visible);
        // The sum is zero only if neither an upload transcription nor a generate request was sent,
        // so the cancelled audio is never heard.
        QCOMPARE(road.rig.backend.requestCount(Mode::transcribeAudio) + road.rig.backend.requestCount(Mode::generate),
                 0);
    }

    // 43200 seconds is twelve hours, matching the over_12h field of the route log. 60 seconds
    // falls well within it.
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
        // Only the monthly seconds change between rows; the other stats fields are the same in
        // both.
        road.rig.store.setStats(UserStats{0, {}, false, u"2026-03"_s, monthlySeconds});
        // A note starts over a failure that is still shown.
        road.rig.recorder.failStartWith(AudioRecorderError::noInput());
        road.c().startDictation();
        QVERIFY(waitUntil([&] { return road.c().phase().kind() == Kind::failed; }));
        // The failure is cleared from the recorder, but the failed phase stays shown, so the note
        // starts over it.
        road.rig.recorder.failStartWith(std::nullopt);
        // The route lines are counted now, to prove afterwards that the note adds none.
        const qsizetype routes = road.log.lines(u"dictation_route"_s).size();

        road.c().startNoteRecording();
        QVERIFY(waitUntil([&] { return road.c().phase().isRecording(); }));
        QCOMPARE(road.c().target(), DictationTarget::note);
        QVERIFY(!road.c().activeDictationRoute());
        // The single token request is the earlier dictation's. A note asks for no route of its
        // own.
        QCOMPARE(road.rig.backend.requestCount(Mode::token), 1);
        QCOMPARE(road.log.lines(u"dictation_route"_s).size(), routes);
        // After the session's own warm-up.
        QVERIFY(waitUntil([&] { return road.rig.backend.requestCount(Mode::warm) == 2; }));
        // Which provider is warmed depends only on the monthly seconds set above.
        QCOMPARE(road.lastBody(Mode::warm).value(u"provider"_s).toString(), warmed);
    }

    void aNoteStartWhileBusyChangesNothing()
    {
        Road road;
        // The token request fails, so the dictation records on the fallback route without a
        // realtime line.
        road.rig.backend.setBehaviour(Mode::token, Behaviour::fail);
        QVERIFY(road.recordDictation());
        road.c().stopDictation();
        // stopDictation() moves to transcribing at once.
        QCOMPARE(road.c().phase().kind(), Kind::transcribing);
        // A note start during transcribing is ignored. The target stays insertion and no second
        // device is started.
        road.c().startNoteRecording();
        QCOMPARE(road.c().target(), DictationTarget::insertion);
        QCOMPARE(road.rig.recorder.startedDevices().size(), 1);
        // Waiting for a settled phase lets the transcription finish before the Road is destroyed.
        QVERIFY(waitUntil([&] { return road.c().phase().isSettled(); }));
    }

    // --- a start on a network that drops what it is sent

    void aPressWhileTheRouteIsOnItsWayCallsTheStartOff()
    {
        Road road;
        road.rig.backend.setBehaviour(Mode::token, Behaviour::stall);
        road.c().startDictation();
        // The hot key is pressed only once the stalled route request is on its way.
        QVERIFY(waitUntil([&] { return road.rig.backend.requestCount(Mode::token) == 1; }));
        // A hot-key press during the start cancels it at once, logging one start-cancelled event
        // and returning to idle.
        road.c().handleDictationHotKey();
        QCOMPARE(road.log.controllerEvents(u"dictation_start_cancelled"_s).size(), 1);
        QCOMPARE(road.c().phase().kind(), Kind::idle);
        // The route that arrives after all starts nothing.
        const int routeIndex = road.rig.backend.lastRequest(Mode::token).index;
        QVERIFY(road.rig.backend.server().respond(
            routeIndex, HttpReply::json(200, QJsonObject{{u"token"_s, LoopbackPeers::realtimeToken},
                                                         {u"provider"_s, u"openai"_s}})));
        // The late route is dropped with an event. It starts no device, logs no route and opens no
        // realtime connection.
        QVERIFY(waitUntil([&] { return !road.log.controllerEvents(u"dictation_start_dropped"_s).isEmpty(); }));
        QVERIFY(road.rig.recorder.startedDevices().isEmpty());
        QVERIFY(road.log.lines(u"dictation_route"_s).isEmpty());
        QCOMPARE(road.rig.realtime.connectionCount(), 0);
        QCOMPARE(road.c().phase().kind(), Kind::idle);
        // road.phases staying empty shows the dropped start produced no phase change at all.
        QVERIFY(road.phases.isEmpty());
    }

    // A token refresh that never answers makes the start fail on its own timeout, here 50 ms.
    void aTokenRefreshThatHangsFailsTheStart()
    {
        Road road([](ControllerRig &rig) { rig.timing.startTokenTimeout = 50ms; });
        // With token requests held, the start never gets far enough to ask the backend for a
        // route.
        road.rig.auth.holdTokenRequests(true);
        road.c().startDictation();
        QVERIFY(waitUntil([&] { return road.c().phase().kind() == Kind::failed; }));
        QCOMPARE(road.c().phase(), DictationPhase::failed(startTimedOut));
        QVERIFY(road.rig.overlay.visible);
        QCOMPARE(road.rig.backend.requestCount(Mode::token), 0);
        // The token that comes in after all starts nothing.
        road.rig.auth.holdTokenRequests(false);
        // Every held token request is answered before checking that the late tokens still start
        // nothing.
        QVERIFY(waitUntil([&] { return road.rig.auth.tokenAnswerCount() == road.rig.auth.tokenRequestCount(); }));
        QCOMPARE(road.rig.backend.requestCount(Mode::token), 0);
        QVERIFY(road.rig.recorder.startedDevices().isEmpty());
        QCOMPARE(road.c().phase(), DictationPhase::failed(startTimedOut));
    }

    void aRecordingThatHasNotBegunInTimeNeverBegins()
    {
        // The route request gives up later than the start does.
        Road road([](ControllerRig &rig) { rig.timing.startDeadline = 200ms; });
        // The route request stalls, so the 200 ms start deadline expires first.
        road.rig.backend.setBehaviour(Mode::token, Behaviour::stall);
        road.c().startDictation();
        QVERIFY(waitUntil([&] { return road.c().phase().kind() == Kind::failed; }));
        QCOMPARE(road.c().phase(), DictationPhase::failed(startTimedOut));
        QVERIFY(road.rig.overlay.visible);
        // Exactly one timed-out event is logged, even though the route request resolves later.
        QCOMPARE(road.log.controllerEvents(u"dictation_start_timed_out"_s).size(), 1);
        // The route request then falls back, and the start finds itself given up.
        QVERIFY(waitUntil([&] { return !road.log.controllerEvents(u"dictation_start_dropped"_s).isEmpty(); }));
        // The fallback happens after the failure is already shown, and it does not replace the
        // timed-out phase.
        QCOMPARE(road.log.lines(u"dictation_fallback"_s),
                 QStringList{u"dictation_fallback from=elevenlabs reason=token_request_failed"_s});
        QVERIFY(road.rig.recorder.startedDevices().isEmpty());
        QCOMPARE(road.c().phase(), DictationPhase::failed(startTimedOut));
        // The next press starts afresh.
        road.rig.backend.setBehaviour(Mode::token, Behaviour::succeed);
        // With tokens succeeding again, a fresh start records, so the timed-out start left no
        // state behind.
        QVERIFY(startRecording(road, Started::dictation));
    }

    // --- the realtime connection lost while recording

    void aRealtimeTextThatMayLackWordsIsReplacedByTheWholeRecording_data()
    {
        // Each row picks how the realtime line fails, whether the WAV upload fails too, and the
        // fallback lines expected. A drop or an oversized message logs a disconnect followed by
        // connection lost; a late answer logs only "unanswered".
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
    // Whenever the realtime text may be missing words, stopping uploads the whole recording once.
    // When the upload also fails, the partial realtime text is pasted and the recording is kept.
    void aRealtimeTextThatMayLackWordsIsReplacedByTheWholeRecording()
    {
        QFETCH(Cut, cut);
        QFETCH(bool, uploadFails);
        QFETCH(QStringList, fallbacks);
        // The 300 ms watchdog is far shorter than the 1500 ms answer delay the answeredLate row
        // sets.
        Road road([](ControllerRig &rig) { rig.realtimeTiming.watchdog = 300ms; });
        if (uploadFails)
            road.rig.backend.setBehaviour(Mode::transcribeAudio, Behaviour::fail);
        QVERIFY(road.recordDictation());
        QVERIFY(waitUntil([&] { return road.rig.realtime.connectionCount() == 1; }));
        road.speak();
        // The service's own voice detection commits the first sentence during a pause.
        road.rig.realtime.sendCommitted(0);
        road.rig.realtime.sendTranscript(0, u"the first sentence"_s);
        // heard() locks the weak session on each poll. It returns false while the session is gone,
        // and true once its text so far ends with the given text.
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
            // One character over the message limit makes the line close, as a drop does.
            road.rig.realtime.sendTranscript(0, QString(kRealtimeMessageLimit + 1, u'x'));
            break;
        case Cut::oversizedTranscript: {
            // The pieces are sent one by one, and each is awaited so it is accepted before the
            // next. The third piece is the one the row expects to trip transcript_too_long.
            const QString third(kRealtimeTranscriptLimit / 3, u'y');
            road.rig.realtime.sendTranscript(0, third);
            QVERIFY(heard(third));
            road.rig.realtime.sendTranscript(0, third);
            QVERIFY(heard(third + u' ' + third));
            road.rig.realtime.sendTranscript(0, third);
            break;
        }
        }
        // In the answeredLate row nothing is logged until the watchdog fires during the stop, so
        // only the other cuts wait here.
        if (cut != Cut::answeredLate)
            QVERIFY(waitUntil([&] { return !road.log.lines(u"dictation_fallback"_s).isEmpty(); }));
        // More speech after the cut puts words into the recording that the realtime text cannot
        // hold.
        road.speak();
        QVERIFY(road.stopAndSettle());

        // Exactly one upload happens in every row, whether it then succeeds or fails.
        QCOMPARE(road.rig.backend.requestCount(Mode::transcribeAudio), 1);
        if (!uploadFails) {
            QCOMPARE(road.log.lines(u"dictation_fallback"_s), fallbacks);
            // The clean-up receives the upload's transcript, not the partial realtime text.
            QCOMPARE(road.lastBody(Mode::streamedCleanup).value(u"text"_s).toString(),
                     u"hello from the loopback backend"_s);
            QCOMPARE(road.rig.inserter.pastedTexts().join(QString()), road.rig.backend.cleanedText());
            QCOMPARE(road.c().phase().kind(), Kind::idle);
            QVERIFY(road.rig.keptRecordings().isEmpty());
            return;
        }
        // A failed upload appends its own fallback line after the realtime ones.
        fallbacks.append(u"dictation_fallback from=wav-upload reason=upload_failed"_s);
        QCOMPARE(road.log.lines(u"dictation_fallback"_s), fallbacks);
        // The partial text is tidied into "The first sentence" and pasted without any clean-up
        // request.
        QCOMPARE(road.rig.inserter.pastedTexts(), QStringList{u"The first sentence"_s});
        QCOMPARE(road.rig.backend.requestCount(Mode::streamedCleanup), 0);
        // The failure message joins the server error, a note that only part was pasted, and where
        // the recording was kept.
        QCOMPARE(road.c().phase(),
                 DictationPhase::failed(LoopbackBackend::kServerErrorMessage +
                                        u" Only part of the dictation was pasted."_s + keptIn(road.rig)));
        QVERIFY(road.rig.overlay.visible);
        QCOMPARE(road.rig.keptRecordings().size(), 1);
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
    // Losing the microphone ends any kind of recording as a stop would. Its text is still
    // delivered, and then a failure is shown.
    void aMicrophoneThatGoesAwayEndsTheRecordingAndItsTextStillGoesIn()
    {
        QFETCH(Started, started);
        QFETCH(bool, cleanupFails);
        QFETCH(QString, delivered);
        Road road;
        // The cleaned text is fixed, so the dictation and note rows can compare against it.
        road.rig.backend.setCleanedText(u"Hello, cleaned up."_s);
        if (cleanupFails)
            road.rig.backend.setBehaviour(Mode::streamedCleanup, Behaviour::fail);
        // An instruction hears a request to rewrite, while the other rows hear plain dictation.
        road.rig.realtime.setTranscripts(
            {started == Started::instruction ? u"make this more polite"_s : u"hello from the loopback service"_s});
        QVERIFY(startRecording(road, started));
        road.speak();

        road.rig.recorder.loseMicrophone();
        // Ended as a press would have: no recording shown over a capture that is gone.
        QVERIFY(!road.c().phase().isRecording());
        // The recorder is stopped exactly once, by the controller's reaction to the loss.
        QCOMPARE(road.rig.recorder.stopCount(), 1);
        QVERIFY(waitUntil([&] { return road.c().phase().isSettled(); }));

        QCOMPARE(road.c().phase(), DictationPhase::failed(u"The microphone stopped, so the recording ended early."_s));
        QVERIFY(road.rig.overlay.visible);
        // The target returns to insertion whatever kind of recording was lost.
        QCOMPARE(road.c().target(), DictationTarget::insertion);
        QCOMPARE(road.rig.inserter.pastedTexts().join(QString()), delivered);
        if (started == Started::note)
            QCOMPARE(road.rig.store.notes().value(0).text, u"Hello, cleaned up."_s);
        QCOMPARE(road.rig.store.recordedDictations().size(), 1);
        QCOMPARE(road.rig.sounds.played(), (QStringList{u"Pop"_s, u"Tink"_s}));
        // A failure like any other: it goes, and the next dictation ends without it.
        QVERIFY(waitUntil([&] { return road.c().phase().kind() == Kind::idle; }));
        // The next dictation ends idle, so the microphone failure does not carry over.
        road.rig.realtime.setTranscripts({u"hello again from the loopback service"_s});
        QVERIFY(road.recordDictation());
        road.speak();
        QVERIFY(road.stopAndSettle());
        QCOMPARE(road.c().phase(), DictationPhase::idle());
    }

    // A microphone lost while idle leaves the phase unchanged and causes no stop.
    void aMicrophoneLostOutsideARecordingChangesNothing()
    {
        Road road;
        road.rig.recorder.loseMicrophone();
        QCOMPARE(road.c().phase(), DictationPhase::idle());
        QCOMPARE(road.rig.recorder.stopCount(), 0);
    }

    void aLineThatClosesAfterTheLastAnswerLosesNothing()
    {
        // Long enough a quiet time that the line surely closes within it.
        Road road([](ControllerRig &rig) { rig.realtimeTiming.settle = 1s; });
        // Only one transcript is queued, answering the final commit in full.
        road.rig.realtime.setTranscripts({u"every word of the dictation"_s});
        // The last commit is answered in full, and the line ends soon after.
        OpenAIRealtimeServer &service = road.rig.realtime;
        // Once the client sends its commit message, the server drops connection 0 after 100 ms,
        // well inside the one-second settle time.
        service.setTextHandler([&service](WebSocketConnection &, const QString &text) {
            if (text.contains(u"input_audio_buffer.commit\""_s))
                QTimer::singleShot(100ms, &service, [&service] { service.drop(0); });
        });
        QVERIFY(road.recordDictation());
        road.speak();
        QVERIFY(road.stopAndSettle());

        // Every word had already arrived, so no upload is made and the realtime text goes to
        // clean-up.
        QCOMPARE(road.rig.backend.requestCount(Mode::transcribeAudio), 0);
        QCOMPARE(road.lastBody(Mode::streamedCleanup).value(u"text"_s).toString(), u"every word of the dictation"_s);
        QCOMPARE(road.c().phase().kind(), Kind::idle);
        // Only the disconnect is logged. No connection-lost fallback follows, because nothing was
        // missing.
        QCOMPARE(road.log.lines(u"dictation_fallback"_s),
                 QStringList{u"dictation_fallback from=openai reason=socket_disconnected"_s});
    }
};

// Runs the slots under a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TestDictationRoadRecording)
#include "tst_dictation_road_recording.moc"
