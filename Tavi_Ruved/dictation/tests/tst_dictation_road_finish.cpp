// The controller on the real road: a dictation's finish, with the clean-up streamed into the
// application, the paste and its retries.
#include "Tavi_Ruved/dictation/tests/RoadFixture.h"

#include <QFile>
#include <QTest>

using namespace tavi;
using namespace tavi::testing;

// The QTest test class. Each test slot builds its own Road, so no fake, log or clipboard state
// carries from one case or data row to the next.
class TestDictationRoadFinish : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // --- finishing a dictation

    void aDictationIsCleanedUpAndPastedAsItStreams()
    {
        // The realtime session supplies the transcript, so the recording itself is never uploaded,
        // and the clean-up comes back in pieces that are pasted as they arrive.
        Road road;
        road.rig.realtime.setTranscripts({u"hello from the loopback service"_s});
        QVERIFY(road.recordDictation());
        road.speak();
        QVERIFY(road.stopAndSettle());

        // The whole sequence of phases the controller passed through is compared with the sequence
        // the fixture expects for an insertion.
        QCOMPARE(road.phases, insertionPhases());
        // Joining the pasted pieces must give back exactly the backend's cleaned text, so no piece
        // is lost, doubled or reordered.
        QCOMPARE(road.rig.inserter.pastedTexts().join(QString()), road.rig.backend.cleanedText());
        // More than one paste shows the text went in while it streamed, not in one paste at the
        // end.
        QVERIFY(road.rig.inserter.pastedTexts().size() > 1);
        // A single restore for the whole session, not one after each piece.
        QCOMPARE(road.rig.inserter.restoreCount(), 1);
        QCOMPARE(road.rig.store.recordedDictations(),
                 (QList<FakeAppDataStore::RecordedDictation>{{road.rig.backend.cleanedText(), 1.5}}));
        // The clean-up request carries the raw realtime transcript, still lower case as spoken.
        QCOMPARE(road.lastBody(Mode::streamedCleanup).value(u"text"_s).toString(),
                 u"hello from the loopback service"_s);
        // With a realtime transcript in hand, no upload of the recording is made.
        QCOMPARE(road.rig.backend.requestCount(Mode::transcribeAudio), 0);
        QVERIFY(!road.rig.overlay.visible);
        QCOMPARE(road.c().target(), DictationTarget::insertion);
        // Exactly two timing lines: the first chunk and then completion, in that order. The
        // milliseconds are matched as any run of digits because they vary from run to run.
        const QStringList timings = road.log.lines(u"cleanup_timing"_s);
        QCOMPARE(timings.size(), 2);
        QVERIFY(QRegularExpression(u"^cleanup_timing provider=cerebras milestone=first_chunk milliseconds=\\d+$"_s)
                    .match(timings[0])
                    .hasMatch());
        QVERIFY(QRegularExpression(u"^cleanup_timing provider=cerebras milestone=complete milliseconds=\\d+$"_s)
                    .match(timings[1])
                    .hasMatch());
        // With a zero wait, this only passes if the realtime session was already closed when the
        // dictation settled.
        QVERIFY(road.rig.realtime.waitForDisconnected(0));
    }

    // Only the first row skips the clean-up. Each other row changes one thing from it (a third
    // word, a casual tone, a dictionary entry), and that one change is enough to send the text to
    // the clean-up.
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
        // Tone and dictionary are set before recording starts, so they apply to this dictation.
        road.c().setTone(tone);
        road.rig.store.setDictionary(dictionary);
        road.rig.realtime.setTranscripts({transcript});
        // A meter report that never answers must not hold the text back.
        road.rig.backend.setBehaviour(Mode::meter, Behaviour::stall);
        QVERIFY(road.recordDictation());
        road.speak();
        QVERIFY(road.stopAndSettle());
        QCOMPARE(road.c().phase().kind(), Kind::idle);
        // On the clean-up path there is no meter report at the moment the dictation settles, even
        // though meter requests are set to stall.
        if (!skipped) {
            QCOMPARE(road.rig.backend.requestCount(Mode::streamedCleanup), 1);
            QCOMPARE(road.rig.backend.requestCount(Mode::meter), 0);
            return;
        }
        // The phases leave out any clean-up step and go straight from transcribing to inserting.
        QCOMPARE(road.phases, (QList<Kind>{Kind::recording, Kind::transcribing, Kind::inserting, Kind::idle}));
        // Even without a clean-up, the pasted text has its first letter capitalised.
        QCOMPARE(road.rig.inserter.pastedTexts(), QStringList{u"Hello world"_s});
        // Neither the streamed nor the plain clean-up endpoint was called.
        QCOMPARE(road.rig.backend.requestCount(Mode::streamedCleanup) + road.rig.backend.requestCount(Mode::cleanup),
                 0);
        // The meter report can arrive after the dictation has settled, so the test polls for it
        // instead of checking at once.
        QVERIFY(waitUntil([&] { return road.rig.backend.requestCount(Mode::meter) == 1; }));
        const QJsonObject meter = road.lastBody(Mode::meter);
        // The body must have exactly eleven keys, so adding or dropping a field fails the test.
        QCOMPARE(meter.keys().size(), 11);
        QCOMPARE(meter.value(u"text"_s).toString(), u"Hello world"_s);
        // A skipped clean-up is reported as skipped for both its provider and its model.
        QCOMPARE(meter.value(u"cleanupProvider"_s).toString(), u"skipped"_s);
        QCOMPARE(meter.value(u"cleanupModel"_s).toString(), u"skipped"_s);
        QCOMPARE(meter.value(u"sttProvider"_s).toString(), u"openai"_s);
        QCOMPARE(meter.value(u"localDay"_s).toString(), u"2026-03-14"_s);
        QCOMPARE(meter.value(u"monthlySecondsAtStart"_s).toInteger(), 120);
        // The dictation is recorded even though the meter request has had no answer.
        QCOMPARE(road.rig.store.recordedDictations().size(), 1);
        // Answered only now, after the text was in.
        const int meterIndex = road.rig.backend.lastRequest(Mode::meter).index;
        QVERIFY(road.rig.backend.server().respond(meterIndex, HttpReply::json(200, QJsonObject{{u"ok"_s, true}})));
        QVERIFY(waitUntil([&] { return road.rig.backend.server().replyFinished(meterIndex); }));
    }

    // A transcript of only spaces and a newline counts as empty, so the recording is uploaded
    // instead, and the log gives the reason.
    void anEmptyRealtimeTranscriptIsUploaded()
    {
        Road road;
        road.rig.realtime.setTranscripts({u" \n  "_s});
        QVERIFY(road.recordDictation());
        road.speak();
        QVERIFY(road.stopAndSettle());
        QCOMPARE(road.rig.backend.requestCount(Mode::transcribeAudio), 1);
        QCOMPARE(road.log.lines(u"dictation_fallback"_s),
                 QStringList{u"dictation_fallback from=openai reason=empty_realtime_transcript"_s});
        QCOMPARE(road.rig.inserter.pastedTexts().join(QString()), road.rig.backend.cleanedText());
    }

    // The token request fails before any audio is streamed, so the test does not speak and goes
    // straight to stopping. The recording is uploaded at once.
    void aFallbackRouteGoesStraightToTheUpload()
    {
        Road road;
        road.rig.backend.setBehaviour(Mode::token, Behaviour::fail);
        QVERIFY(road.recordDictation());
        QVERIFY(road.stopAndSettle());
        QCOMPARE(road.rig.backend.requestCount(Mode::transcribeAudio), 1);
        QCOMPARE(road.log.lines(u"dictation_fallback"_s),
                 QStringList{u"dictation_fallback from=elevenlabs reason=token_request_failed"_s});
        // The clean-up body names the service and model that did the upload, not the routed
        // service that the fallback left behind.
        const QJsonObject cleanup = road.lastBody(Mode::streamedCleanup);
        QCOMPARE(cleanup.value(u"sttProvider"_s).toString(), u"openai"_s);
        QCOMPARE(cleanup.value(u"sttModel"_s).toString(), u"gpt-4o-mini-transcribe"_s);
        QCOMPARE(road.c().phase().kind(), Kind::idle);
    }

    // The provider name must match exactly: a misspelling or different capital letters counts as
    // unknown. An empty name is logged as a pair of quotes, so the log field is never blank.
    void aRouteNamingAnUnknownSpeechServiceUploadsTheWholeRecording_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QString>("logged");
        QTest::newRow("a service this build has no client for") << u"newcomer"_s << u"newcomer"_s;
        QTest::newRow("a known name misspelt") << u"elevenlab"_s << u"elevenlab"_s;
        QTest::newRow("a known name in other letters") << u"OpenAI"_s << u"OpenAI"_s;
        QTest::newRow("an empty name") << QString() << u"\"\""_s;
    }
    void aRouteNamingAnUnknownSpeechServiceUploadsTheWholeRecording()
    {
        QFETCH(QString, provider);
        QFETCH(QString, logged);
        Road road;
        // The test starts from the fixture's usual route reply and overrides only the provider and
        // the model.
        QJsonObject reply = LoopbackPeers::routeReply();
        reply.insert(u"provider"_s, provider);
        reply.insert(u"model"_s, u"its-own-model"_s);
        road.rig.backend.setRouteReply(reply);
        // These marker bytes let the test check that the upload body is the recording, byte for
        // byte.
        const QByteArray wav = QByteArrayLiteral("RIFF-every-word-of-the-recording");
        road.rig.recorder.setRecording({wav, 2.5});

        QVERIFY(road.recordDictation());
        // With an unknown provider, no realtime session is opened and the recorder gets no PCM
        // handler, so no audio is streamed while recording.
        QVERIFY(!road.c().hasActiveRealtimeTranscription());
        QVERIFY(!road.rig.recorder.hasPCMHandler());
        road.speak();
        QVERIFY(road.stopAndSettle());

        QCOMPARE(road.rig.backend.requestCount(Mode::transcribeAudio), 1);
        QCOMPARE(road.rig.backend.lastRequest(Mode::transcribeAudio).body, wav);
        // The rig gives both services this one server's address: neither client knocked.
        QCOMPARE(road.rig.realtime.handshakeCount(), 0);
        // The route stands but for its realtime line: its clean-up and its accounting.
        QCOMPARE(road.log.lines(u"dictation_fallback"_s),
                 QStringList{u"dictation_fallback from=%1 reason=unknown_provider"_s.arg(logged)});
        // The route log keeps the unknown provider name and its model, while the clean-up side of
        // the route is unchanged.
        QCOMPARE(
            road.log.lines(u"dictation_route"_s),
            QStringList{
                u"dictation_route stt_provider=%1 stt_model=its-own-model cleanup_provider=cerebras "
                "cleanup_model=gpt-oss-120b monthly_seconds=120 over_12h=false source=loopback-router"_s.arg(logged)});
        const QJsonObject cleanup = road.lastBody(Mode::streamedCleanup);
        // The clean-up works on the transcript that the upload returned.
        QCOMPARE(cleanup.value(u"text"_s).toString(), u"hello from the loopback backend"_s);
        QCOMPARE(cleanup.value(u"provider"_s).toString(), u"cerebras"_s);
        QCOMPARE(cleanup.value(u"sttProvider"_s).toString(), provider);
        QCOMPARE(cleanup.value(u"sttModel"_s).toString(), u"its-own-model"_s);
        // The audio length comes from the recording the recorder was given, 2.5 seconds.
        QCOMPARE(cleanup.value(u"audioSeconds"_s).toDouble(), 2.5);
        QCOMPARE(road.rig.inserter.pastedTexts().join(QString()), road.rig.backend.cleanedText());
        QCOMPARE(road.c().phase().kind(), Kind::idle);
    }

    // Each row ends as failed. A dictation leaves its transcript on the clipboard with the first
    // letter capitalised, and a plain instruction leaves its own words unchanged. An instruction
    // that works on clipboard text leaves the user's copy where it was and quotes the instruction
    // in the message instead.
    void withoutPasteTrustTheWordsAreLeftOnTheClipboard_data()
    {
        QTest::addColumn<Started>("started");
        QTest::addColumn<QString>("spoken");
        QTest::addColumn<bool>("useClipboard");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("clipboard");
        QTest::newRow("a dictation's transcript is left as spoken, with no clean-up run")
            << Started::dictation << u"so this is what i said"_s << false << accessibilityText + textOnClipboard
            << u"So this is what i said"_s;
        QTest::newRow("a short dictation, pasted without a clean-up anyway, is left the same way")
            << Started::dictation << u"hello world"_s << false << accessibilityText + textOnClipboard
            << u"Hello world"_s;
        QTest::newRow("an instruction's transcript is left, and nothing is composed")
            << Started::instruction << u"make this more polite"_s << false << accessibilityText + textOnClipboard
            << u"make this more polite"_s;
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
        // Paste trust is refused, and this one setting drives every row.
        road.rig.pasteTrust.setTrusted(false);
        road.rig.realtime.setTranscripts({spoken});
        // The user's own clipboard content, so each row can show whether it was replaced or kept.
        road.rig.pasteboard.copyTextFromElsewhere(u"what the user had copied"_s);
        road.c().setInstructionsUseClipboard(useClipboard);
        // startRecording and stopOf choose the start and stop calls that match the kind of
        // recording in the row.
        QVERIFY(startRecording(road, started));
        road.speak();
        QVERIFY(road.stopAndSettle(stopOf(started)));

        QCOMPARE(road.c().phase(), DictationPhase::failed(message));
        QCOMPARE(road.rig.pasteboard.text(), std::optional<QString>(clipboard));
        // The user is asked for paste trust once.
        QCOMPARE(road.rig.pasteTrust.promptCount(), 1);
        QVERIFY(road.rig.inserter.pastedTexts().isEmpty());
        // No clean-up, plain clean-up or composition is requested: without trust, the transcript
        // is not processed at all.
        QCOMPARE(road.rig.backend.requestCount(Mode::streamedCleanup) + road.rig.backend.requestCount(Mode::cleanup) +
                     road.rig.backend.requestCount(Mode::generate),
                 0);
        // The realtime transcript was enough, so nothing was uploaded either.
        QCOMPARE(road.rig.backend.requestCount(Mode::transcribeAudio), 0);
        QVERIFY(road.rig.keptRecordings().isEmpty());
        // The failed phase later returns to idle by itself, and the overlay is hidden by then.
        QVERIFY(waitUntil([&] { return road.c().phase().kind() == Kind::idle; }));
        QVERIFY(!road.rig.overlay.visible);
    }

    // unanswered and notPosted give the number of the paste attempt that misbehaves. Zero means no
    // attempt misbehaves. A second attempt that goes unanswered or is not posted leaves only
    // "Hello" counted as pasted.
    void aStreamBrokenAfterAPartWentInFailsAndLeavesTheTranscript_data()
    {
        QTest::addColumn<int>("unanswered");
        QTest::addColumn<int>("notPosted");
        QTest::addColumn<QStringList>("pasted");
        QTest::newRow("broken after two pasted pieces") << 0 << 0 << QStringList{u"Hello"_s, u" big"_s};
        QTest::newRow("broken after a pasted piece and a keystroke the target did not answer")
            << 2 << 0 << QStringList{u"Hello"_s};
        QTest::newRow("broken after a pasted piece and a keystroke that could not be posted")
            << 0 << 2 << QStringList{u"Hello"_s};
    }
    void aStreamBrokenAfterAPartWentInFailsAndLeavesTheTranscript()
    {
        QFETCH(int, unanswered);
        QFETCH(int, notPosted);
        QFETCH(QStringList, pasted);
        Road road;
        road.rig.realtime.setTranscripts({u"hello big world and then some more"_s});
        // The first two pieces, then the connection closes.
        road.rig.backend.setBehaviour(Mode::streamedCleanup, Behaviour::breakMidway);
        // Four pieces, with 30 ms between them.
        road.rig.backend.setStreamPieces({"Hello", " big", " world", " and more."}, 30ms);
        if (unanswered)
            road.rig.inserter.leaveAttemptUnanswered(unanswered);
        if (notPosted)
            road.rig.inserter.failAttempt(notPosted);
        // The user's clipboard copy is replaced by the whole transcript when the stream breaks.
        road.rig.pasteboard.copyTextFromElsewhere(u"the user's own copy"_s);
        QVERIFY(road.recordDictation());
        road.speak();
        QVERIFY(road.stopAndSettle());

        QCOMPARE(road.c().phase(), DictationPhase::failed(u"The clean-up stopped partway. The whole dictation, as "
                                                          "spoken, is on the clipboard."_s));
        QVERIFY(road.rig.overlay.visible);
        // What went in stays; nothing is pasted after it.
        QCOMPARE(road.rig.inserter.pastedTexts(), pasted);
        // In every row there are two attempts: nothing is pasted after the break, and a second
        // attempt that failed to post is not retried.
        QCOMPARE(road.rig.inserter.attemptCount(), 2);
        // The clipboard gets the whole transcript, capitalised, not the cleaned pieces.
        QCOMPARE(road.rig.pasteboard.text(), std::optional<QString>(u"Hello big world and then some more"_s));
        // Filtered so that only the stream-interruption line is compared.
        QCOMPARE(road.log.lines(u"dictation_fallback"_s).filter(u"stream_interrupted"_s),
                 QStringList{u"dictation_fallback from=cerebras reason=stream_interrupted_after_partial"_s});
        // What is recorded is exactly the text that went in.
        QCOMPARE(road.rig.store.recordedDictations(),
                 (QList<FakeAppDataStore::RecordedDictation>{{pasted.join(QString()), 1.5}}));
        // Outside a quit the words are in hand: no recording is kept for them.
        QVERIFY(road.rig.keptRecordings().isEmpty());
    }

    // The first row leaves pastes working. The second makes every paste attempt fail.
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
        // The streamed clean-up fails before any piece arrives, so nothing has been pasted yet
        // when the fallback takes over.
        road.rig.backend.setBehaviour(Mode::streamedCleanup, Behaviour::fail);
        road.rig.inserter.failEveryAttempt(pasteFails);
        QVERIFY(road.recordDictation());
        road.speak();
        QVERIFY(road.stopAndSettle());
        QCOMPARE(road.log.lines(u"dictation_fallback"_s),
                 QStringList{u"dictation_fallback from=cerebras reason=cleanup_failed"_s});
        if (pasteFails) {
            // The failure message is the inserter's own "could not post" description, and no
            // dictation is recorded.
            QCOMPARE(road.c().phase(), DictationPhase::failed(desktop::errorDescription(
                                           desktop::PasteboardInserterError::couldNotPostPaste)));
            QVERIFY(road.rig.store.recordedDictations().isEmpty());
            return;
        }
        QCOMPARE(road.c().phase().kind(), Kind::idle);
        // The transcript is pasted whole, with its first letter capitalised.
        QCOMPARE(road.rig.inserter.pastedTexts(), QStringList{u"So this is what i said"_s});
        QCOMPARE(road.rig.store.recordedDictations(),
                 (QList<FakeAppDataStore::RecordedDictation>{{u"So this is what i said"_s, 1.5}}));
    }

    // failingAttempts lists the numbers of the attempts that fail to post. With attempt 2 failing,
    // "Hello" is already in and its retry pastes " big world." in one piece. If the retry (attempt
    // 3) also fails, the dictation fails and the rest stays on the clipboard. If attempt 1 fails,
    // the whole text goes in with one paste.
    void aPasteErrorMidwayIsRetriedOnceWithTheWholeText_data()
    {
        QTest::addColumn<QList<int>>("failingAttempts");
        QTest::addColumn<QStringList>("pasted");
        QTest::addColumn<QString>("recorded");
        QTest::addColumn<QStringList>("fallbacks");
        QTest::addColumn<QString>("failure"); // empty: the dictation ends as done
        QTest::addColumn<QString>("onClipboard");
        // The "could not post" description is shared by the expected log line and the expected
        // failure message.
        const QString notPosted = desktop::errorDescription(desktop::PasteboardInserterError::couldNotPostPaste);
        QTest::newRow("the retry delivers the rest")
            << QList<int>{2} << QStringList{u"Hello"_s, u" big world."_s} << u"Hello big world."_s << QStringList()
            << QString() << u"the user's own copy"_s;
        QTest::newRow("a failed retry ends as failed, with the rest on the clipboard")
            << QList<int>{2, 3} << QStringList{u"Hello"_s} << u"Hello"_s
            << QStringList{u"dictation_fallback from=streaming-insertion reason=\"%1\""_s.arg(notPosted)}
            << notPosted + u" The rest is on the clipboard."_s << u" big world."_s;
        QTest::newRow("a failed first paste leaves the whole text to one paste")
            << QList<int>{1} << QStringList{u"Hello big world."_s} << u"Hello big world."_s << QStringList()
            << QString() << u"the user's own copy"_s;
    }
    void aPasteErrorMidwayIsRetriedOnceWithTheWholeText()
    {
        QFETCH(QList<int>, failingAttempts);
        QFETCH(QStringList, pasted);
        QFETCH(QString, recorded);
        QFETCH(QStringList, fallbacks);
        QFETCH(QString, failure);
        QFETCH(QString, onClipboard);
        Road road;
        // The pieces join to the cleaned text: "Hello" + " big" + " world." gives "Hello big
        // world."
        road.rig.backend.setCleanedText(u"Hello big world."_s);
        road.rig.backend.setStreamPieces({"Hello", " big", " world."}, 80ms);
        road.rig.pasteboard.copyTextFromElsewhere(u"the user's own copy"_s);
        for (int attempt : failingAttempts)
            road.rig.inserter.failAttempt(attempt);
        QVERIFY(road.recordDictation());
        QVERIFY(road.stopAndSettle());
        // An empty failure column means the dictation ends idle.
        QCOMPARE(road.c().phase(), failure.isEmpty() ? DictationPhase::idle() : DictationPhase::failed(failure));
        QCOMPARE(road.rig.inserter.pastedTexts(), pasted);
        // On success the user's own copy is back. On failure the clipboard holds the part that was
        // not pasted.
        QCOMPARE(road.rig.pasteboard.text(), std::optional<QString>(onClipboard));
        QCOMPARE(road.rig.store.recordedDictations(), (QList<FakeAppDataStore::RecordedDictation>{{recorded, 1.5}}));
        // The streaming-insertion fallback is logged only when the retry fails too.
        QCOMPARE(road.log.lines(u"dictation_fallback"_s).filter(u"streaming-insertion"_s), fallbacks);
    }

    // unanswered is the number of the attempt the target never answers. The third row fails the
    // clean-up, so the transcript is pasted whole in one attempt, and that attempt goes
    // unanswered.
    void aPasteTheTargetNeverAnsweredIsNotFollowedByAnother_data()
    {
        QTest::addColumn<bool>("cleanupFails");
        QTest::addColumn<int>("unanswered");
        QTest::addColumn<QStringList>("pasted");
        QTest::addColumn<QString>("leftOnClipboard");
        QTest::addColumn<QString>("notice");
        QTest::newRow("the first chunk unanswered: the whole text waits on the clipboard")
            << false << 1 << QStringList() << u"Hello big world."_s << u" The text is on the clipboard."_s;
        QTest::newRow("a later chunk unanswered: the rest waits on the clipboard")
            << false << 2 << QStringList{u"Hello"_s} << u" big world."_s << u" The rest is on the clipboard."_s;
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
        if (cleanupFails)
            road.rig.backend.setBehaviour(Mode::streamedCleanup, Behaviour::fail);
        // The cleaned text is set in every row. When the clean-up fails it is never delivered, and
        // the transcript is used instead.
        road.rig.backend.setCleanedText(u"Hello big world."_s);
        road.rig.backend.setStreamPieces({"Hello", " big", " world."}, 80ms);
        road.rig.inserter.leaveAttemptUnanswered(unanswered);
        QVERIFY(road.recordDictation());
        road.speak();
        QVERIFY(road.stopAndSettle());

        // The keystroke it did not answer is the last one sent: neither the next chunk
        // nor the whole text goes after it.
        QCOMPARE(road.rig.inserter.attemptCount(), unanswered);
        QCOMPARE(road.rig.inserter.pastedTexts(), pasted);
        // The inserter's record of what it left on the clipboard matches what the pasteboard
        // holds.
        QCOMPARE(road.rig.inserter.textLeftOnClipboard(), leftOnClipboard);
        // Where the failure says it is, for a late answer to read.
        QCOMPARE(road.rig.pasteboard.text(), std::optional<QString>(leftOnClipboard));
        // Nothing brings the user's clipboard back over it; a clean-up that failed
        // before any paste finished its session, which had placed nothing, first.
        QCOMPARE(road.rig.inserter.restoreCount(), cleanupFails ? 1 : 0);
        // The notice says "text" when nothing went in and "rest" when part of it did.
        QCOMPARE(road.c().phase(),
                 DictationPhase::failed(desktop::errorDescription(desktop::PasteboardInserterError::pasteUnanswered) +
                                        notice));
        // Unlike a finished dictation, the overlay stays up to show the failure.
        QVERIFY(road.rig.overlay.visible);
    }

    // Attempt 2 fails to post, so its retry is attempt 3, which goes unanswered. That makes three
    // attempts in all, with " big world." left on the clipboard.
    void aRetryTheTargetNeverAnsweredLeavesTheRestOnTheClipboard()
    {
        Road road;
        road.rig.backend.setCleanedText(u"Hello big world."_s);
        road.rig.backend.setStreamPieces({"Hello", " big", " world."}, 80ms);
        road.rig.inserter.failAttempt(2);
        road.rig.inserter.leaveAttemptUnanswered(3);
        QVERIFY(road.recordDictation());
        QVERIFY(road.stopAndSettle());
        QCOMPARE(road.rig.inserter.attemptCount(), 3);
        QCOMPARE(road.rig.inserter.pastedTexts(), QStringList{u"Hello"_s});
        QCOMPARE(road.rig.inserter.textLeftOnClipboard(), u" big world."_s);
        QCOMPARE(road.rig.pasteboard.text(), std::optional<QString>(u" big world."_s));
        QCOMPARE(road.c().phase(),
                 DictationPhase::failed(desktop::errorDescription(desktop::PasteboardInserterError::pasteUnanswered) +
                                        u" The rest is on the clipboard."_s));
    }

    // The first piece starts with a newline and spaces, and the last ends with a newline. Only the
    // text between them is pasted, and the space inside " world" is kept.
    void whiteSpaceAroundTheStreamNeverReachesTheApplication()
    {
        Road road;
        road.rig.backend.setStreamPieces({"\n  Hello", " world\n"}, 30ms);
        QVERIFY(road.recordDictation());
        QVERIFY(road.stopAndSettle());
        QCOMPARE(road.rig.inserter.pastedTexts().join(QString()), u"Hello world"_s);
    }
};

// Runs the tests with a QCoreApplication and no GUI application.
QTEST_GUILESS_MAIN(TestDictationRoadFinish)
#include "tst_dictation_road_finish.moc"
