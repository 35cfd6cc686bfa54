// The controller on the real road: failures after the words were heard, which keep them on
// the clipboard or as the kept recording.
#include "Tavi_Ruved/dictation/tests/RoadFixture.h"
#include "Tavi_Ruved/dictation/KeptRecording.h"
#include "Tavi_Ruved/services/TaviBackendError.h"

#include <QDir>
#include <QFile>
#include <QTest>

using namespace tavi;
using namespace tavi::testing;

// Each test drives a Road, a controller wired to loopback services. It fixes a failure at or after
// the finish, then checks the phase message, what was pasted or saved, the fallback log lines and
// the kept recording files.
class TestDictationRoadFailures : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // --- failures that keep the words

    // The service's text needs no token: a refresh that fails at the finish, or never
    // answers, costs the clean-up, not the words.
    void aTokenFailureAtTheFinishPastesWhatTheServiceHeard_data()
    {
        // Whether the token refresh at the finish hangs instead of failing outright.
        QTest::addColumn<bool>("hangs");
        QTest::newRow("the refresh fails") << false;
        QTest::newRow("the refresh never answers") << true;
    }
    void aTokenFailureAtTheFinishPastesWhatTheServiceHeard()
    {
        QFETCH(bool, hangs);
        // A 100 ms finish token timeout lets the hanging row give up quickly rather than stall the
        // test.
        Road road([](ControllerRig &rig) { rig.timing.finishTokenTimeout = 100ms; });
        road.rig.realtime.setTranscripts({u"so this is what i said"_s});
        QVERIFY(road.recordDictation());
        road.speak();
        // Waits for the realtime line, so the token failure set next affects only the finish and
        // not the route.
        QVERIFY(waitUntil([&] { return road.rig.realtime.connectionCount() == 1; }));
        if (hangs)
            road.rig.auth.holdTokenRequests(true);
        else
            road.rig.auth.failTokenRequestsWith(signInFirst);
        QVERIFY(road.stopAndSettle());
        // Releases held requests so the hanging refresh cannot answer into the next test.
        road.rig.auth.holdTokenRequests(false);
        QCOMPARE(road.c().phase(), DictationPhase::idle());
        // Only the first letter is capitalised, which shows the service's text was pasted without
        // the clean-up.
        QCOMPARE(road.rig.inserter.pastedTexts(), QStringList{u"So this is what i said"_s});
        QCOMPARE(road.rig.store.recordedDictations(),
                 (QList<FakeAppDataStore::RecordedDictation>{{u"So this is what i said"_s, 1.5}}));
        // One fallback line, naming the realtime route and the refresh as the reason.
        QCOMPARE(road.log.lines(u"dictation_fallback"_s),
                 QStringList{u"dictation_fallback from=cerebras reason=token_refresh_failed"_s});
        // Neither the clean-up nor the meter was asked, since both come after the failed refresh.
        QCOMPARE(road.rig.backend.requestCount(Mode::streamedCleanup) + road.rig.backend.requestCount(Mode::meter), 0);
        // The realtime connection must close and its session be released, leaving no active
        // transcription and no kept recording.
        QVERIFY(road.rig.realtime.waitForDisconnected(0));
        QVERIFY(road.rig.sessions[0].expired());
        QVERIFY(!road.c().hasActiveRealtimeTranscription());
        QVERIFY(road.rig.keptRecordings().isEmpty());
    }

    // Rows where the words are already in hand when a later step fails. The clipboard column, when
    // empty, means the user's own copy must be left untouched; the note column is the saved note's
    // text or empty.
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
        const QString spoken = u"make this more polite"_s;
        // When the instruction works on the clipboard's text, that text stays on the clipboard and
        // the message tells the user what they asked instead.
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
        // The user's copy, which must survive every row whose clipboard column is empty.
        road.rig.pasteboard.copyTextFromElsewhere(u"what the user had copied"_s);
        road.c().setInstructionsUseClipboard(useClipboard);
        // Only the backend-side failures are set here; the token failure is armed after speaking,
        // so the route itself still succeeds.
        switch (failing) {
        case Failing::cleanup: road.rig.backend.setBehaviour(Mode::cleanup, Behaviour::fail); break;
        case Failing::generate: road.rig.backend.setBehaviour(Mode::generate, Behaviour::fail); break;
        default: break;
        }
        QVERIFY(startRecording(road, started));
        road.speak();
        if (failing == Failing::token)
            road.rig.auth.failTokenRequestsWith(signInFirst);
        // stopOf picks the stop call that matches how the recording was started.
        QVERIFY(road.stopAndSettle(stopOf(started)));

        if (message.isEmpty())
            QVERIFY(road.c().phase().kind() != Kind::failed);
        else
            QCOMPARE(road.c().phase(), DictationPhase::failed(message));
        QCOMPARE(road.rig.inserter.pastedTexts(), pasted);
        if (!clipboard.isEmpty())
            QCOMPARE(road.rig.pasteboard.text(), std::optional<QString>(clipboard));
        else
            QCOMPARE(road.rig.pasteboard.text(), std::optional<QString>(u"what the user had copied"_s));
        // With no saved note, value(0) gives a default note whose text is empty, matching rows
        // whose note column is empty.
        QCOMPARE(road.rig.store.notes().value(0).text, note);
        QCOMPARE(road.log.lines(u"dictation_fallback"_s), QStringList{fallback});
        // Words in hand: there was no reason to keep the recording.
        QVERIFY(road.rig.keptRecordings().isEmpty());
    }

    // Rows where no words were heard before the upload failed, so the recording itself must be
    // kept.
    void anUploadThatFailsKeepsTheRecording_data()
    {
        QTest::addColumn<Started>("started");
        QTest::addColumn<Failing>("failing");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("fallback");
        QTest::newRow("a dictation on the fallback route, with the backend down")
            << Started::dictation << Failing::upload << LoopbackBackend::kServerErrorMessage
            << u"dictation_fallback from=wav-upload reason=upload_failed"_s;
        QTest::newRow("a dictation on the fallback route whose token refresh fails at the finish")
            << Started::dictation << Failing::token << signInFirst
            << u"dictation_fallback from=wav-upload reason=token_refresh_failed"_s;
        QTest::newRow("a note, with the backend down")
            << Started::note << Failing::upload << LoopbackBackend::kServerErrorMessage
            << u"dictation_fallback from=wav-upload reason=upload_failed"_s;
        QTest::newRow("an instruction on the fallback route, with the backend down")
            << Started::instruction << Failing::upload << LoopbackBackend::kServerErrorMessage
            << u"dictation_fallback from=wav-upload reason=upload_failed"_s;
    }
    void anUploadThatFailsKeepsTheRecording()
    {
        QFETCH(Started, started);
        QFETCH(Failing, failing);
        QFETCH(QString, message);
        QFETCH(QString, fallback);
        Road road;
        // A failing token request sends every row down the WAV upload route, and a failing
        // transcribeAudio makes that upload fail.
        road.rig.backend.setBehaviour(Mode::token, Behaviour::fail);
        road.rig.backend.setBehaviour(Mode::transcribeAudio, Behaviour::fail);
        QVERIFY(startRecording(road, started));
        // Fixed bytes in place of recorded audio, so the kept file can be compared exactly.
        road.rig.recorder.setRecording({QByteArrayLiteral("RIFF-what-was-said"), 2.0});
        if (failing == Failing::token)
            road.rig.auth.failTokenRequestsWith(signInFirst);
        QVERIFY(road.stopAndSettle(stopOf(started)));

        // keptIn names the kept-recordings folder and is appended to the failure message.
        QCOMPARE(road.c().phase(), DictationPhase::failed(message + keptIn(road.rig)));
        QCOMPARE(road.log.lines(u"dictation_fallback"_s).filter(u"wav-upload"_s), QStringList{fallback});
        QCOMPARE(road.rig.keptRecordings(), QList<QByteArray>{QByteArrayLiteral("RIFF-what-was-said")});
        const QString path = road.rig.keptRecordingFiles().value(0);
        // Masked with everyone so only the owner's read and write bits may remain set on the kept
        // file.
        QCOMPARE(QFile::permissions(path) & everyone, QFile::ReadOwner | QFile::WriteOwner);
        // Both the state folder and its recordings subfolder must be owner-only, with search
        // permission for the owner.
        for (const QString &folder :
             QStringList{road.rig.keptRecordingDirectory(), road.rig.keptRecordingDirectory() + u"/recordings"_s})
            QCOMPARE(QFile::permissions(folder) & everyone, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QCOMPARE(road.log.controllerEvents(u"recording_kept"_s).size(), 1);
        // The recording_kept event must name the exact file written.
        QVERIFY(road.log.controllerEvents(u"recording_kept"_s)[0].contains(u"file="_s + path));
        QVERIFY(road.rig.inserter.pastedTexts().isEmpty());
        // After the failure the controller's target is back to insertion.
        QCOMPARE(road.c().target(), DictationTarget::insertion);
    }

    // Two failed uploads, then a quit while a third recording is being finished, whose
    // upload then fails too: each recording is on disk once, and none replaced another.
    void everyFailedRecordingIsKeptOnceAndSigningOutDeletesThemAll()
    {
        // Three recordings that all end up kept must each get their own file, and sign-out must
        // remove every one of them.
        Road road;
        road.rig.backend.setBehaviour(Mode::token, Behaviour::fail);
        road.rig.backend.setBehaviour(Mode::transcribeAudio, Behaviour::fail);
        for (const QByteArray &wav : {QByteArrayLiteral("RIFF-first"), QByteArrayLiteral("RIFF-second")}) {
            QVERIFY(startRecording(road, Started::dictation));
            road.rig.recorder.setRecording({wav, 2.0});
            QVERIFY(road.stopAndSettle());
            QCOMPARE(road.c().phase(), DictationPhase::failed(LoopbackBackend::kServerErrorMessage + keptIn(road.rig)));
        }
        // The third upload stalls, so the quit can arrive while its finish is still under way.
        road.rig.backend.setBehaviour(Mode::transcribeAudio, Behaviour::stall);
        QVERIFY(startRecording(road, Started::dictation));
        road.rig.recorder.setRecording({QByteArrayLiteral("RIFF-third"), 2.0});
        // stopDictation alone, because the stalled upload never settles on its own.
        road.c().stopDictation();
        // Three transcribeAudio requests means the third upload is in flight and the finish is
        // under way.
        QVERIFY(waitUntil([&] { return road.rig.backend.requestCount(Mode::transcribeAudio) == 3; }));
        road.c().keepUnfinishedRecording();
        // The process's last words come after the quit, and keep nothing twice.
        road.c().keepUnfinishedRecording();
        // Then the upload fails as the two before it did.
        const int upload = road.rig.backend.lastRequest(Mode::transcribeAudio).index;
        // Answers with a 500 and the same error text, so the third failure matches the first two.
        QVERIFY(road.rig.backend.server().respond(
            upload, HttpReply::json(500, QJsonObject{{u"error"_s, LoopbackBackend::kServerErrorMessage}})));
        QVERIFY(waitUntil([&] { return road.c().phase().isSettled(); }));

        QCOMPARE(road.c().phase(), DictationPhase::failed(LoopbackBackend::kServerErrorMessage + keptIn(road.rig)));
        const QList<QByteArray> expected{QByteArrayLiteral("RIFF-first"), QByteArrayLiteral("RIFF-second"),
                                         QByteArrayLiteral("RIFF-third")};
        // Kept recordings are listed oldest first; the third was kept at the quit and not written
        // again when its upload failed.
        QCOMPARE(road.rig.keptRecordings(), expected);
        QCOMPARE(road.c().keptRecordingCount(), 3);
        // Hidden files are counted too, so any leftover hidden file in the folder would break the
        // count of three.
        QCOMPARE(
            QDir(road.rig.keptRecordingDirectory() + u"/recordings"_s).entryList(QDir::Files | QDir::Hidden).size(), 3);
        QCOMPARE(road.log.controllerEvents(u"recording_kept"_s).size(), 3);

        // A session published again (a token refresh) is no sign-out.
        road.rig.auth.publish(ControllerRig::session(u"id-token-2"_s));
        QCOMPARE(road.c().keptRecordingCount(), 3);
        // Only a real sign-out deletes them, both on disk and in the controller's count.
        road.rig.auth.signOut();
        QVERIFY(road.rig.keptRecordings().isEmpty());
        QCOMPARE(road.c().keptRecordingCount(), 0);
    }

    // Rows where the upload answers with no words. The kept recording from before must stay in
    // both rows.
    void anUploadAnsweredWithNoWordsKeepsNothing_data()
    {
        QTest::addColumn<bool>("heardBeforeTheLineBroke");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QStringList>("pasted");
        QTest::addColumn<QStringList>("fallbacks");
        const QString empty = TaviBackendError::emptyResult().errorDescription();
        const QString answeredEmpty = u"dictation_fallback from=wav-upload reason=empty_upload_transcript"_s;
        // The whitespace-only realtime text logs an empty-transcript fallback, then the empty
        // upload logs its own.
        QTest::newRow("nothing heard anywhere: the empty result, and the recording kept before stays")
            << false << empty << QStringList()
            << QStringList{u"dictation_fallback from=openai reason=empty_realtime_transcript"_s, answeredEmpty};
        // Words already heard are pasted, and the message adds that only part went in. The drop
        // logs two fallback lines before the upload's.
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
        // Both sources come back empty: the upload with no transcript, the realtime service with
        // whitespace only.
        road.rig.backend.setTranscript(QString());
        road.rig.realtime.setTranscripts({u" "_s});
        QVERIFY(road.recordDictation());
        QVERIFY(waitUntil([&] { return road.rig.realtime.connectionCount() == 1; }));
        road.speak();
        if (heardBeforeTheLineBroke) {
            // Commits and transcribes a first sentence on the first connection, as the service
            // does during a pause.
            road.rig.realtime.sendCommitted(0);
            road.rig.realtime.sendTranscript(0, u"the first sentence"_s);
            // Waits until the session holds the heard text, so the drop below comes after the
            // words were received.
            QVERIFY(waitUntil([&] {
                const auto session = road.rig.sessions[0].lock();
                return session && !session->textSoFar().isEmpty();
            }));
            road.rig.realtime.connection(0).drop();
            // The fallback log line shows the controller has noticed the drop before the stop.
            QVERIFY(waitUntil([&] { return !road.log.lines(u"dictation_fallback"_s).isEmpty(); }));
        }
        QVERIFY(road.stopAndSettle());

        QCOMPARE(road.c().phase(), DictationPhase::failed(message));
        QCOMPARE(road.rig.backend.requestCount(Mode::transcribeAudio), 1);
        QCOMPARE(road.rig.inserter.pastedTexts(), pasted);
        QCOMPARE(road.log.lines(u"dictation_fallback"_s), fallbacks);
        // Only the earlier file remains; an upload with no words adds nothing.
        QCOMPARE(road.rig.keptRecordings(), QList<QByteArray>{QByteArrayLiteral("RIFF-an-earlier-dictation")});
        QCOMPARE(road.log.controllerEvents(u"recording_kept"_s).size(), 1); // the earlier one only
    }

    // The phase column is the kind the controller must be in while the stalled request hangs.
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
        // An empty realtime transcript forces the upload route for the stalled upload row; the
        // other rows need words to reach the clean-up or generate step.
        road.rig.realtime.setTranscripts({stalled == Mode::transcribeAudio ? QString() : u"what was said"_s});
        road.rig.backend.setBehaviour(stalled, Behaviour::stall);
        QVERIFY(startRecording(road, started));
        road.rig.recorder.setRecording({QByteArrayLiteral("RIFF-still-being-finished"), 2.0});
        road.speak();
        (road.c().*stopOf(started))();
        QVERIFY(waitUntil([&] { return road.rig.backend.requestCount(stalled) == 1; }));
        QCOMPARE(road.c().phase().kind(), phase);

        // Called while the finish is under way, it writes the recording to disk at once.
        road.c().keepUnfinishedRecording();

        QCOMPARE(road.rig.keptRecordings(), QList<QByteArray>{QByteArrayLiteral("RIFF-still-being-finished")});
        // Answers the stalled request so no request is left hanging when the test ends.
        answerTheStalledRequest(road, stalled);
    }

    // The quit's wait for the store turns the event loop: the finish may still get its
    // text in then, and the recording kept just in case is not needed any more.
    void aRecordingKeptAtQuitGoesWhenItsFinishStillGetsTheTextIn_data()
    {
        QTest::addColumn<Started>("started");
        QTest::addColumn<Mode>("stalled");
        QTest::newRow("a dictation, pasted as spoken once its clean-up fails")
            << Started::dictation << Mode::streamedCleanup;
        QTest::newRow("a note, saved as spoken once its clean-up fails") << Started::note << Mode::cleanup;
    }
    void aRecordingKeptAtQuitGoesWhenItsFinishStillGetsTheTextIn()
    {
        QFETCH(Started, started);
        QFETCH(Mode, stalled);
        Road road;
        road.rig.realtime.setTranscripts({u"what was said"_s});
        road.rig.backend.setBehaviour(stalled, Behaviour::stall);
        QVERIFY(startRecording(road, started));
        road.rig.recorder.setRecording({QByteArrayLiteral("RIFF-in-after-all"), 2.0});
        road.speak();
        (road.c().*stopOf(started))();
        QVERIFY(waitUntil([&] { return road.rig.backend.requestCount(stalled) == 1; }));
        // Kept while the clean-up is still stalled.
        road.c().keepUnfinishedRecording();
        QCOMPARE(road.rig.keptRecordings(), QList<QByteArray>{QByteArrayLiteral("RIFF-in-after-all")});

        // Once answered, the failed clean-up lets the finish use the spoken text, which makes the
        // kept recording unnecessary.
        answerTheStalledRequest(road, stalled);

        if (started == Started::note)
            QCOMPARE(road.rig.store.notes().size(), 1);
        else
            QCOMPARE(road.rig.inserter.pastedTexts(), QStringList{u"What was said"_s});
        // The kept file is deleted and one kept_recording_deleted event is logged.
        QVERIFY(road.rig.keptRecordings().isEmpty());
        QCOMPARE(road.log.controllerEvents(u"kept_recording_deleted"_s).size(), 1);
        // The process's last words find nothing left to keep.
        road.c().keepUnfinishedRecording();
        QVERIFY(road.rig.keptRecordings().isEmpty());
    }

    // Only part of the clean-up went in, and the words left on the clipboard go with the
    // app: the recording kept at the quit is all the user has of the rest.
    void aRecordingKeptAtQuitStaysWhenTheCleanUpStopsAfterAPartWentIn()
    {
        Road road;
        road.rig.realtime.setTranscripts({u"what was said and more"_s});
        road.rig.backend.setBehaviour(Mode::streamedCleanup, Behaviour::breakMidway);
        // Four pieces 100 ms apart, broken after the first two, so the quit lands while part is
        // already in.
        road.rig.backend.setStreamPieces({"What", " was", " said", " and more."}, 100ms);
        QVERIFY(road.recordDictation());
        road.rig.recorder.setRecording({QByteArrayLiteral("RIFF-cut-off"), 2.0});
        road.speak();
        road.c().stopDictation();
        // The quit must come after the first piece was pasted.
        QVERIFY(waitUntil([&] { return !road.rig.inserter.pastedTexts().isEmpty(); }));
        road.c().keepUnfinishedRecording();

        QVERIFY(waitUntil([&] { return road.c().phase().isSettled(); }));
        QCOMPARE(road.c().phase().kind(), Kind::failed);
        // Exactly the two pieces before the break were pasted.
        QCOMPARE(road.rig.inserter.pastedTexts(), (QStringList{u"What"_s, u" was"_s}));
        // The recording kept at the quit stays, because only part of the text went in.
        QCOMPARE(road.rig.keptRecordings(), QList<QByteArray>{QByteArrayLiteral("RIFF-cut-off")});
    }

    // Rows where a quit must keep nothing: the finish is done, or the user signed out mid-finish.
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
        // The stall lets the signed-out row sign out while its clean-up request is still pending.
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
        // Called after the finish, or after sign-out, it must write nothing.
        road.c().keepUnfinishedRecording();
        QVERIFY(road.rig.keptRecordings().isEmpty());
        if (!signedIn)
            answerTheStalledRequest(road, Mode::streamedCleanup);
    }

    // A file left by an earlier run must survive a sign-out seen at launch, before any session is
    // restored.
    void aLaunchThatIsNotSignedInYetLeavesTheKeptRecording()
    {
        ControllerRig rig;
        QVERIFY(KeptRecording(rig.keptRecordingDirectory()).keep("RIFF-from-an-earlier-run"));
        rig.makeRoad();
        // The restore at launch finds nothing (offline, or the keyring answers late).
        rig.auth.signOut();
        QCOMPARE(rig.keptRecordings(), QList<QByteArray>{QByteArrayLiteral("RIFF-from-an-earlier-run")});
    }

    // A quit during a finish keeps its recording without making room; the app ended
    // before the text came, so the launch after makes it.
    void theNextLaunchMakesRoomForARecordingAQuitKeptInCase()
    {
        ControllerRig rig;
        // 2026-03-14 10:00:00 UTC, a second apart.
        qint64 at = 1773482400000;
        // The clock lambda reads at, so each keep gets a name from the time and the files sort in
        // the order they were kept.
        const KeptRecording earlierRun(rig.keptRecordingDirectory(), [&at] { return at; });
        QList<QByteArray> left;
        // Fills the folder to kMostKept, the count the launch prunes down to.
        for (int i = 1; i <= KeptRecording::kMostKept; ++i) {
            const QByteArray wav = "RIFF-" + QByteArray::number(i);
            QVERIFY(earlierRun.keep(wav));
            left.append(wav);
            at += 1000;
        }
        // The file that quit left, the newest.
        QFile keptAtQuit(earlierRun.folder() + u"/2026-03-14T10-00-05.000Z-1.wav"_s);
        QVERIFY(keptAtQuit.open(QIODevice::WriteOnly));
        QVERIFY(keptAtQuit.write("RIFF-kept-at-quit") > 0);
        keptAtQuit.close();
        left.append("RIFF-kept-at-quit");
        // One more file than kMostKept, listed oldest first.
        QCOMPARE(rig.keptRecordings(), left);

        // Starting the road makes room, and only the oldest file is removed.
        rig.makeRoad().start();

        left.removeFirst();
        QCOMPARE(rig.keptRecordings(), left);
    }
};

// No GUI application is needed; the road runs on loopback fakes.
QTEST_GUILESS_MAIN(TestDictationRoadFailures)
#include "tst_dictation_road_failures.moc"
