// The controller on the real road: an instruction composed and pasted, and a note cleaned up
// and saved.
#include "Tavi_Ruved/dictation/tests/RoadFixture.h"
#include "Tavi_Ruved/services/TaviBackendError.h"

#include <QJsonArray>
#include <QLocale>
#include <QTest>

using namespace tavi;
using namespace tavi::testing;

// The QTest test class for instructions and notes. Each test slot builds its own Road.
class TestDictationRoadInstructionsAndNotes : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // --- instructions

    void anInstructionIsComposedAndPasted_data()
    {
        QTest::addColumn<bool>("useClipboard");
        QTest::addColumn<int>("terms");
        QTest::newRow("spoken from scratch, without a dictionary") << false << 0;
        // 150 terms, so the test can check that only the first 100 are sent.
        QTest::newRow("on the clipboard's text, with the first 100 of 150 terms") << true << 150;
    }
    void anInstructionIsComposedAndPasted()
    {
        QFETCH(bool, useClipboard);
        QFETCH(int, terms);
        Road road;
        QStringList dictionary;
        // Terms are named term0 to term149 in order, so the expected first 100 can be cut with
        // mid.
        for (int i = 0; i < terms; ++i)
            dictionary.append(u"term%1"_s.arg(i));
        road.rig.store.setDictionary(dictionary);
        // Leading and trailing whitespace around clipboard text that also contains a newline. The
        // request must carry it trimmed, with the inner newline kept.
        road.rig.pasteboard.copyTextFromElsewhere(u"  Dear team,\nthe text to rework. "_s);
        road.c().setInstructionsUseClipboard(useClipboard);
        road.rig.realtime.setTranscripts({u"make this more polite"_s});
        road.c().startInstruction();
        QVERIFY(waitUntil([&] { return road.c().phase().isRecording(); }));
        road.speak();
        QVERIFY(road.stopAndSettle(&AppController::stopInstruction));

        // An instruction passes through a cleaning phase before inserting.
        QCOMPARE(road.phases,
                 (QList<Kind>{Kind::recording, Kind::transcribing, Kind::cleaning, Kind::inserting, Kind::idle}));
        const QString generated = u"Dear team, the loopback backend wrote this."_s;
        QCOMPARE(road.rig.inserter.pastedTexts(), QStringList{generated});
        QCOMPARE(road.rig.store.recordedDictations(), (QList<FakeAppDataStore::RecordedDictation>{{generated, 1.5}}));
        const QJsonObject body = road.lastBody(Mode::generate);
        QCOMPARE(body.value(u"instruction"_s).toString(), u"make this more polite"_s);
        // The locale sent is the system locale's name.
        QCOMPARE(body.value(u"locale"_s).toString(), QLocale::system().name());
        QCOMPARE(body.value(u"client"_s).toString(), u"mac-instructions"_s);
        QCOMPARE(body.value(u"sttProvider"_s).toString(), u"openai"_s);
        QCOMPARE(body.value(u"cleanupProvider"_s).toString(), u"openai"_s);
        QCOMPARE(body.value(u"cleanupModel"_s).toString(), u"gpt-5-nano"_s);
        QCOMPARE(body.value(u"localDay"_s).toString(), u"2026-03-14"_s);
        QCOMPARE(body.value(u"monthlySecondsAtStart"_s).toInteger(), 120);
        QVERIFY(body.value(u"style"_s).isObject());
        // source_text is sent only when the instruction works on the clipboard.
        QCOMPARE(body.contains(u"source_text"_s), useClipboard);
        if (useClipboard)
            QCOMPARE(body.value(u"source_text"_s).toString(), u"Dear team,\nthe text to rework."_s);
        QCOMPARE(body.contains(u"dictionary"_s), terms > 0);
        if (terms > 0)
            QCOMPARE(body.value(u"dictionary"_s).toArray().toVariantList(),
                     QJsonArray::fromStringList(dictionary.mid(0, 100)).toVariantList());
        // Thirteen fixed keys, plus one each for source_text and the dictionary when they are
        // sent.
        QCOMPARE(body.keys().size(), 13 + (useClipboard ? 1 : 0) + (terms > 0 ? 1 : 0));
        // The dictionary travels in the body, not in a request header.
        QVERIFY(!road.rig.backend.lastRequest(Mode::generate).hasHeader("X-Tavi-Dictionary"));
    }

    void anEmptyCompositionFails_data()
    {
        // Blank text, missing text and non-string text all count as an empty result.
        QTest::addColumn<QByteArray>("reply");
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
        // The transcript, from the upload, is left on the clipboard.
        QCOMPARE(road.rig.pasteboard.text(), std::optional<QString>(u"hello from the loopback backend"_s));
        QVERIFY(road.rig.inserter.pastedTexts().isEmpty());
        QVERIFY(road.rig.store.recordedDictations().isEmpty());
    }

    // --- notes

    void aNoteIsCleanedUpAndSaved()
    {
        Road road;
        // Only two words, yet a note still goes through the plain clean-up, unlike the short
        // dictation that skipped it.
        road.rig.backend.setTranscript(u"two words"_s);
        road.c().startNoteRecording();
        QVERIFY(waitUntil([&] { return road.c().phase().isRecording(); }));
        // The dictation hot key is what stops the note recording here.
        road.c().handleDictationHotKey();
        QVERIFY(waitUntil([&] { return road.c().phase().isSettled(); }));

        QCOMPARE(road.c().phase(), DictationPhase::success(u"Saved note"_s));
        QCOMPARE(road.c().lastCreatedNoteID(), std::optional<QString>(u"note-1"_s));
        // After a note, the target is back to insertion.
        QCOMPARE(road.c().target(), DictationTarget::insertion);
        QCOMPARE(road.rig.backend.requestCount(Mode::cleanup), 1);
        QCOMPARE(road.rig.backend.requestCount(Mode::streamedCleanup), 0);
        QCOMPARE(road.lastBody(Mode::cleanup).value(u"text"_s).toString(), u"two words"_s);
        QCOMPARE(road.rig.store.notes().value(0).text, road.rig.backend.cleanedText());
        QCOMPARE(road.rig.store.recordedDictations(),
                 (QList<FakeAppDataStore::RecordedDictation>{{road.rig.backend.cleanedText(), 1.5}}));
        // A note is saved, not pasted.
        QVERIFY(road.rig.inserter.pastedTexts().isEmpty());
        QVERIFY(waitUntil([&] { return road.c().phase().kind() == Kind::idle; }));
        QVERIFY(!road.rig.overlay.visible);
        QCOMPARE(road.phases,
                 (QList<Kind>{Kind::recording, Kind::transcribing, Kind::cleaning, Kind::success, Kind::idle}));
    }

    void aNoteThatCannotBeSavedKeepsItsTextOnTheClipboard()
    {
        Road road;
        // Saving the note fails with this message. The phase's message adds the clipboard notice
        // to it.
        road.rig.store.failCreateNoteWith(u"You're offline or the server is unreachable."_s);
        road.c().startNoteRecording();
        QVERIFY(waitUntil([&] { return road.c().phase().isRecording(); }));
        QVERIFY(road.stopAndSettle(&AppController::stopNoteRecording));
        QCOMPARE(road.c().phase(),
                 DictationPhase::failed(
                     u"You're offline or the server is unreachable. The note's text is on the clipboard."_s));
        // The cleaned text, not the raw transcript, is what goes on the clipboard.
        QCOMPARE(road.rig.pasteboard.text(), std::optional<QString>(road.rig.backend.cleanedText()));
        // A note that could not be saved is not recorded as a dictation.
        QVERIFY(road.rig.store.recordedDictations().isEmpty());
        QVERIFY(waitUntil([&] { return road.c().phase().kind() == Kind::idle; }));
    }
};

// Runs the tests with a QCoreApplication and no GUI application.
QTEST_GUILESS_MAIN(TestDictationRoadInstructionsAndNotes)
#include "tst_dictation_road_instructions_and_notes.moc"
