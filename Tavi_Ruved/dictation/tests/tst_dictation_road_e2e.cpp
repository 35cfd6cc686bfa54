// The whole engine on a desktop of its own: the shortcut pressed on an X server, the
// microphone played through the sound server, the backend and the realtime service on
// loopback, and the text arriving in another program's window. A user is signed in at
// the loopback identity platform.

#include "Tavi_Ruved/testsupport/x11engine/SoundServerRecorder.h"
#include "Tavi_Ruved/testsupport/x11engine/SpokenInput.h"
#include "Tavi_Ruved/testsupport/x11engine/X11Engine.h"

#include "Tavi_Ruved/dictation/KeptRecording.h"
#include "Tavi_Ruved/dictation/audio/AudioRecorder.h"
#include "testing/Wait.h"
#include "testing/audio/Pactl.h"
#include "testing/x11/X11TestClient.h"

#include <QAudioDevice>
#include <QClipboard>
#include <QGuiApplication>
#include <QMediaDevices>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

using namespace tavi;
using namespace tavi::testing;
using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

using Mode = LoopbackBackend::Mode;
using Behaviour = LoopbackBackend::Behaviour;

// The text the clipboard owner program offers as UTF8_STRING. Every variant that reaches the final
// checks expects it back on the clipboard, and the instruction variant expects it sent to the
// backend as source_text.
const QString usersText = u"the user's own text"_s;
// What the loopback backend and the realtime service are set to have heard. The note variant
// checks that the clean-up request carried exactly this.
const QString spoken = u"hello from the microphone test"_s;
// What the backend's clean-up answers with, and the default text the target window should receive.
// Variants that skip the clean-up expect the spoken words instead, with a capital letter and no
// full stop.
const QString cleaned = u"Hello from the microphone test."_s;

// One road through the engine per value. The data function gives each value a row, the switch in
// the test sets up the loopback backend and realtime service for it, and later branches choose
// which results to check.
enum class Variant {
    normal,
    routeFails,
    emptyRealtimeTranscript,
    streamBreaks,
    cleanupFails,
    tokenFailsAtTheFinish,
    realtimeDrops,
    realtimeAnswersLate,
    uploadFails,
    uploadAnsweredEmpty,
    instruction,
    note
};

using Desktop = X11Engine<SoundServerRecorder>;

} // namespace

// Lets QTest::addColumn<Variant> and QFETCH carry the enum through the data table.
Q_DECLARE_METATYPE(Variant)

class TestDictationRoadEndToEnd : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Before any test runs, a setup message from the seat fails the whole case and is shown as the
    // failure text.
    void initTestCase() { QVERIFY2(!m_seat.problem(), m_seat.problem()); }

    // Each row names the outcome the test function then checks for its variant.
    void aSpokenDictationArrivesInTheFrontWindow_data()
    {
        QTest::addColumn<Variant>("variant");
        QTest::newRow("a dictation streamed, cleaned up and pasted as it arrives") << Variant::normal;
        QTest::newRow("the route request failing: the recording is uploaded") << Variant::routeFails;
        QTest::newRow("an empty realtime transcript: the recording is uploaded") << Variant::emptyRealtimeTranscript;
        QTest::newRow("the clean-up breaking after a partial paste keeps the part and fails with the transcript")
            << Variant::streamBreaks;
        QTest::newRow("the clean-up failing before any paste pastes the transcript") << Variant::cleanupFails;
        QTest::newRow("the token refresh failing at the finish pastes what the service heard")
            << Variant::tokenFailsAtTheFinish;
        QTest::newRow("the realtime line dropping mid-recording: the whole recording is uploaded")
            << Variant::realtimeDrops;
        QTest::newRow("the realtime service answering after the watchdog: the whole recording is uploaded")
            << Variant::realtimeAnswersLate;
        QTest::newRow("the backend down: nothing is pasted and the recording is kept") << Variant::uploadFails;
        QTest::newRow("an upload answered with no words: nothing is pasted and nothing kept")
            << Variant::uploadAnsweredEmpty;
        QTest::newRow("an instruction on the clipboard's text") << Variant::instruction;
        QTest::newRow("a note recording is saved, nothing is pasted") << Variant::note;
    }
    // Flow: a clipboard owner and a paste target are started, the desktop engine is configured for
    // the variant, and the recording is started. Voice is played until a variant-specific point,
    // then the second press finishes it, and the phase, paste, upload and clipboard are checked.
    void aSpokenDictationArrivesInTheFrontWindow()
    {
        QFETCH(Variant, variant);
        // Holds the user's clipboard with text and an image, so the test can see whether the paste
        // round trip restores both.
        X11TestClient owner;
        QVERIFY(startUsersClipboard(owner));
        X11TestClient target;
        // The program that receives the paste; its fetched texts and KEY lines are what the checks
        // read.
        QVERIFY(target.start(X11TestClient::pasteTargetProgram(), {u"--delay-ms"_s, u"5"_s}));
        // A fresh engine on the seat's X server for each row, so backend and realtime settings
        // never leak between variants.
        Desktop d(m_seat.x11.get());
        AppController &c = d.controller;
        d.backend.setTranscript(spoken);
        d.backend.setCleanedText(cleaned);
        d.realtime.setTranscripts({spoken});

        // The text the target must end up with. Variants where nothing is pasted clear it, and the
        // final wait then expects an empty join.
        QString expected = cleaned;
        switch (variant) {
        case Variant::normal:
        case Variant::note: break;
        // A failing token request makes the route request fail, so no realtime line is opened and
        // the recording is uploaded at the end.
        case Variant::routeFails: d.backend.setBehaviour(Mode::token, Behaviour::fail); break;
        // A whitespace-only transcript counts as empty, which sends the recording up as in the
        // route failure.
        case Variant::emptyRealtimeTranscript: d.realtime.setTranscripts({u"  "_s}); break;
        case Variant::streamBreaks:
            d.backend.setBehaviour(Mode::streamedCleanup, Behaviour::breakMidway);
            // Five pieces 150 ms apart give the break room to land after some pieces were pasted
            // but before the last.
            d.backend.setStreamPieces({"Hello", " from", " the", " microphone", " test."}, 150ms);
            break;
        case Variant::cleanupFails:
            d.backend.setBehaviour(Mode::streamedCleanup, Behaviour::fail);
            // Without the clean-up, the transcript is pasted with only its first letter
            // capitalised.
            expected = u"Hello from the microphone test"_s;
            break;
        case Variant::tokenFailsAtTheFinish: expected = u"Hello from the microphone test"_s; break;
        case Variant::realtimeDrops: break;
        case Variant::realtimeAnswersLate:
            // Long after the finish has stopped waiting.
            d.realtime.setAnswerDelay(30s);
            break;
        case Variant::uploadAnsweredEmpty:
            // The route fails, and the upload then answers with an empty transcript.
            d.backend.setBehaviour(Mode::token, Behaviour::fail);
            d.backend.setTranscript(QString());
            expected.clear();
            break;
        case Variant::uploadFails:
            d.backend.setBehaviour(Mode::token, Behaviour::fail);
            // Both the route and the upload fail, which is the case where the recording must be
            // kept on disk.
            d.backend.setBehaviour(Mode::transcribeAudio, Behaviour::fail);
            expected.clear();
            break;
        case Variant::instruction:
            // The instruction is applied to the clipboard's text, so the generate request must
            // carry usersText as its source.
            c.setInstructionsUseClipboard(true);
            expected = u"Dear team, the loopback backend wrote this."_s;
            break;
        }

        // First press.
        if (variant == Variant::note)
            c.startNoteRecording();
        else
            QVERIFY(m_seat.keyboard.tap(variant == Variant::instruction ? instructionKeys : dictationKeys));
        // The first press only starts recording asynchronously; speaking before this would lose
        // the voice.
        QVERIFY(waitUntil([&] { return c.phase().isRecording(); }));

        // These three variants open no realtime line, so there is no realtime audio to wait on;
        // 600 ms of written voice is the yardstick instead.
        const bool routeFails = variant == Variant::routeFails || variant == Variant::uploadFails ||
                                variant == Variant::uploadAnsweredEmpty;
        if (routeFails || variant == Variant::note) {
            // Nothing to watch on the way: the whole recording goes up when it ends.
            QVERIFY(speakUntil([](const Voice &voice) { return voice.written() >= 600ms; }));
        } else {
            // Half a second of voice has reached the realtime service.
            QVERIFY(speakUntil(
                [&](const Voice &) { return d.realtime.audio(0).size() >= AudioRecorder::kBytesPerSecond / 2; }));
        }
        if (variant == Variant::realtimeDrops) {
            // Drops the first realtime connection mid-recording. The 400 ms spoken afterwards
            // reach only the recorder, so the test expects the whole recording to be uploaded.
            d.realtime.connection(0).drop();
            QVERIFY(speakUntil([](const Voice &voice) { return voice.written() >= 400ms; }));
        }
        if (variant == Variant::realtimeAnswersLate) {
            // The service's voice detection commits the first words during a pause.
            d.realtime.sendCommitted(0);
            d.realtime.sendTranscript(0, u"hello from"_s);
            // Before the last commit, or they would read as its answer.
            QVERIFY(speakUntil([](const Voice &voice) { return voice.written() >= 400ms; }));
        }
        if (variant == Variant::tokenFailsAtTheFinish)
            d.failTheNextTokenRefresh();
        // Snapshot so the upload checks can compare the number of kept files before and after this
        // dictation.
        const QList<QByteArray> keptBefore = keptRecordings();

        // Second press.
        QVERIFY(m_seat.keyboard.tap(variant == Variant::instruction ? instructionKeys : dictationKeys));
        // The longer timeout covers uploads and streamed clean-ups that outlast the default wait.
        QVERIFY(waitUntil([&] { return c.phase().isSettled(); }, 15s));

        if (variant == Variant::note) {
            // A note ends with a saved note holding the cleaned text, and no key is sent to the
            // front window.
            QCOMPARE(c.phase(), DictationPhase::success(u"Saved note"_s));
            QCOMPARE(d.store.notes().value(0).text, cleaned);
            QCOMPARE(d.backend.lastRequest(Mode::cleanup).json().object().value(u"text"_s).toString(), spoken);
            QVERIFY(target.lines(u"KEY"_s).isEmpty());
        } else if (variant == Variant::uploadFails) {
            // The harness's state folder is not in its home folder, so it is named in full.
            QCOMPARE(c.phase(),
                     DictationPhase::failed(LoopbackBackend::kServerErrorMessage + u" The recording was kept in "_s +
                                            qEnvironmentVariable("XDG_STATE_HOME") + u"/TaviVoviz/recordings."_s));
            const QList<QByteArray> kept = keptRecordings();
            // Exactly one new recording kept by this dictation, taken as the last since the list
            // is oldest first.
            QCOMPARE(kept.size(), keptBefore.size() + 1);
            const QByteArray wav = kept.last();
            QCOMPARE(wav, d.backend.lastRequest(Mode::transcribeAudio).body);
            // 44 bytes is the canonical WAV header. The body must begin with RIFF and hold more
            // than a quarter second of audio past it.
            QVERIFY(wav.startsWith("RIFF") && wav.size() > 44 + AudioRecorder::kBytesPerSecond / 4);
            QVERIFY(target.lines(u"KEY"_s).isEmpty());
        } else if (variant == Variant::uploadAnsweredEmpty) {
            // An empty upload result fails without pasting anything and without adding to the kept
            // recordings.
            QCOMPARE(c.phase(), DictationPhase::failed(u"Tavi returned an empty result."_s));
            // Whatever an earlier dictation left there is not replaced by a recording without words.
            QCOMPARE(keptRecordings(), keptBefore);
            QVERIFY(target.lines(u"KEY"_s).isEmpty());
        } else if (variant == Variant::streamBreaks) {
            QCOMPARE(c.phase(), DictationPhase::failed(u"The clean-up stopped partway. The whole dictation, as "
                                                       "spoken, is on the clipboard."_s));
            const QString partial = target.fetchedTexts().join(QString());
            // The pasted pieces must form a non-empty, proper prefix of the cleaned text: some of
            // it went in, but not all.
            QVERIFY2(!partial.isEmpty() && partial != cleaned && cleaned.startsWith(partial), qPrintable(partial));
            // As another program reads it: the words as spoken, in place of the user's copy.
            QCOMPARE(X11TestClient::readClipboard(u"UTF8_STRING"_s), u"Hello from the microphone test"_s.toUtf8());
            // Returns early because the clipboard now holds the transcript, not the user's copy,
            // so the restore checks below do not apply.
            QCOMPARE(d.backend.requestCount(Mode::transcribeAudio), 0);
            return;
        } else {
            QCOMPARE(c.phase(), DictationPhase::idle());
            // Waits for the target's fetched pieces to join to the expected text; pieces can
            // arrive after the phase is already idle.
            QVERIFY(waitUntil([&] { return target.fetchedTexts().join(QString()) == expected; }));
        }
        // The variants whose recording must have gone to transcribeAudio exactly once; all the
        // others must not upload at all.
        const bool uploaded = variant == Variant::routeFails || variant == Variant::emptyRealtimeTranscript ||
                              variant == Variant::note || variant == Variant::realtimeDrops ||
                              variant == Variant::realtimeAnswersLate || variant == Variant::uploadFails ||
                              variant == Variant::uploadAnsweredEmpty;
        QCOMPARE(d.backend.requestCount(Mode::transcribeAudio), uploaded ? 1 : 0);
        if (uploaded) {
            // The recording went up, a WAV header and more than the shortest recording there is.
            QVERIFY(d.backend.lastRequest(Mode::transcribeAudio).body.size() > 44 + AudioRecorder::kBytesPerSecond / 4);
        }
        // A failed finish refresh must not reach the streamed clean-up.
        if (variant == Variant::tokenFailsAtTheFinish)
            QCOMPARE(d.backend.requestCount(Mode::streamedCleanup), 0);
        if (variant == Variant::instruction) {
            // The generate request pairs the clipboard's text with the spoken instruction.
            const QJsonObject body = d.backend.lastRequest(Mode::generate).json().object();
            QCOMPARE(body.value(u"source_text"_s).toString(), usersText);
            QCOMPARE(body.value(u"instruction"_s).toString(), spoken);
        }
        // The user's clipboard is back, every format of it.
        QVERIFY(waitUntil([&] { return d.pasteboard.text() == usersText; }));
        QCOMPARE(X11TestClient::readClipboard(u"UTF8_STRING"_s), usersText.toUtf8());
        QCOMPARE(X11TestClient::readClipboard(u"image/png"_s), usersImage());
    }

    // Removing the chosen input device mid-recording must end the recording early and still paste
    // what the realtime service heard.
    void aMicrophoneUnpluggedMidDictationStillPastesWhatItHeard()
    {
        // A microphone of its own, chosen in the settings, that the test can take away.
        const QString fifo = m_files.filePath(u"unplugged.fifo"_s);
        // Loads a pipe source at 24000 Hz mono s16le fed from a fifo. pactl prints the module
        // index, which is kept for unloading.
        const QString module =
            QString::fromUtf8(pactl({u"load-module"_s, u"module-pipe-source"_s, u"source_name=tavi_e2e_unplugged"_s,
                                     u"file="_s + fifo, u"format=s16le"_s, u"rate=24000"_s, u"channels=1"_s})
                                  .trimmed());
        QVERIFY(!module.isEmpty());
        // Unloads the module if a check below fails early. It is dismissed once the test unloads
        // the module itself.
        auto unload = qScopeGuard([&] { pactl({u"unload-module"_s, module}); });
        // Qt lists new devices asynchronously, so the id must appear before the controller can be
        // told to prefer it.
        QVERIFY(waitUntil([] {
            const auto inputs = QMediaDevices::audioInputs();
            return std::any_of(inputs.cbegin(), inputs.cend(),
                               [](const QAudioDevice &d) { return d.id() == "tavi_e2e_unplugged"; });
        }));
        X11TestClient owner;
        QVERIFY(startUsersClipboard(owner));
        X11TestClient target;
        QVERIFY(target.start(X11TestClient::pasteTargetProgram(), {u"--delay-ms"_s, u"5"_s}));
        Desktop d(m_seat.x11.get());
        AppController &c = d.controller;
        c.setPreferredMicrophoneID(u"tavi_e2e_unplugged"_s);
        d.backend.setCleanedText(cleaned);
        d.realtime.setTranscripts({spoken});

        QVERIFY(m_seat.keyboard.tap(dictationKeys));
        QVERIFY(waitUntil([&] { return c.phase().isRecording(); }));
        // Writes voice into the fifo at the same 24000 Hz rate the module was loaded with.
        Voice voice(fifo, 24000);
        QVERIFY(speakUntil(
            voice, [&](const Voice &) { return d.realtime.audio(0).size() >= AudioRecorder::kBytesPerSecond / 2; }));
        // Unloading the source while recording is the unplug.
        pactl({u"unload-module"_s, module});
        unload.dismiss();

        // No second press: the recording ends by itself, and what was heard goes in.
        QVERIFY(waitUntil([&] { return c.phase().isSettled(); }, 15s));
        // The early end is reported as a failure, but the heard words are still cleaned and
        // pasted, with no upload.
        QCOMPARE(c.phase(), DictationPhase::failed(u"The microphone stopped, so the recording ended early."_s));
        QVERIFY(waitUntil([&] { return target.fetchedTexts().join(QString()) == cleaned; }));
        QCOMPARE(d.backend.requestCount(Mode::transcribeAudio), 0);
        QVERIFY(waitUntil([&] { return d.pasteboard.text() == usersText; }));
    }

private:
    // What the app keeps in the user's state folder, oldest first.
    static QList<QByteArray> keptRecordings()
    {
        // An unreadable file adds an empty array rather than being skipped, so list sizes still
        // match the files on disk.
        QList<QByteArray> recordings;
        const QStringList files = KeptRecording().files();
        for (const QString &path : files) {
            QFile file(path);
            recordings.append(file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray());
        }
        return recordings;
    }

    // Arbitrary bytes offered as image/png. Only a byte-for-byte match on read-back matters.
    static QByteArray usersImage() { return QByteArray(3000, 'i') + "not really a PNG"; }

    // Writes the image file, starts the owner offering both formats, and returns true only once
    // this process sees the clipboard change. The spy is created before the start so an early
    // change is not missed.
    bool startUsersClipboard(X11TestClient &owner)
    {
        QFile image(m_files.filePath(u"image.png"_s));
        if (!image.open(QIODevice::WriteOnly) || image.write(usersImage()) != usersImage().size())
            return false;
        image.close();
        QSignalSpy changes(QGuiApplication::clipboard(), &QClipboard::dataChanged);
        if (!owner.start(X11TestClient::clipboardOwnerProgram(),
                         {u"--text"_s, u"UTF8_STRING"_s, usersText, u"--file"_s, u"image/png"_s, image.fileName()}))
            return false;
        return waitUntil([&] { return !changes.isEmpty(); });
    }

    // The X server, sound server and keyboard shared by every test in this class.
    UserSeat m_seat;
    // Holds the image file and the fifo for the life of the test object.
    QTemporaryDir m_files;
};

// A full QGuiApplication is needed for QClipboard and QMediaDevices.
QTEST_MAIN(TestDictationRoadEndToEnd)
#include "tst_dictation_road_e2e.moc"
