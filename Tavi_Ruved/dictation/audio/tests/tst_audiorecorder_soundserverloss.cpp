// A sound server that goes away in the middle of a recording, or comes back while Qt
// still holds its lost connection. Qt's audio layer keeps to the server it first
// reached, so this process records from a server of its own, made before anything of
// Qt's audio is used, and stops it while recording.

#include "Tavi_Ruved/dictation/audio/AudioRecorder.h"
#include "Tavi_Ruved/services/AudioRecorderError.h"
#include "platform/desktop/pulse/PulseMicrophoneList.h"

#include "testing/CoroTest.h"
#include "testing/Wait.h"
#include "testing/audio/PrivateSoundServer.h"
#include "testing/audio/PulseServerOverride.h"

#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QtEndian>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <memory>
#include <numbers>

using namespace tavi;
using namespace Qt::StringLiterals;
using tavi::testing::PrivateSoundServer;
using tavi::testing::runTask;
using tavi::testing::waitUntil;

namespace {

constexpr int kMicRate = 24000;

// Writes a 440 Hz tone into the microphone's FIFO, 20 ms at a time, as fast as time
// passes (the pipe source passes on whatever it is given at once).
class Tone : public QObject {
public:
    explicit Tone(const QString &fifo)
    {
        m_fd = ::open(fifo.toLocal8Bit().constData(), O_WRONLY | O_NONBLOCK);
        m_timer.setInterval(20);
        connect(&m_timer, &QTimer::timeout, this, [this] { write(); });
    }
    ~Tone() override
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool isOpen() const { return m_fd >= 0; }
    void start()
    {
        write();
        m_timer.start();
    }
    void stop() { m_timer.stop(); }
    qint64 frames() const { return m_frame; }

private:
    void write()
    {
        const int frames = kMicRate / 50;
        QByteArray piece(frames * 2, Qt::Uninitialized);
        auto *out = reinterpret_cast<qint16 *>(piece.data());
        for (int i = 0; i < frames; ++i)
            out[i] = qToLittleEndian(
                qint16(std::lround(8000 * std::sin(2 * std::numbers::pi * 440 * double(m_frame + i) / kMicRate))));
        if (m_fd >= 0 && ::write(m_fd, piece.constData(), size_t(piece.size())) == piece.size())
            m_frame += frames;
    }

    int m_fd = -1;
    qint64 m_frame = 0;
    QTimer m_timer;
};

PrivateSoundServer *server = nullptr;

// The server with one microphone, fed through a FIFO in the server's folder.
bool startServer(PrivateSoundServer &sound)
{
    if (!sound.start())
        return false;
    return !sound
                .pactl({u"load-module"_s, u"module-pipe-source"_s, u"source_name=loss_test_mic"_s,
                        u"file="_s + sound.filePath(u"mic.fifo"_s), u"format=s16le"_s, u"rate=%1"_s.arg(kMicRate),
                        u"channels=1"_s, u"source_properties=device.description=LossTestMicrophone"_s})
                .trimmed()
                .isEmpty();
}

} // namespace

class TestAudioRecorderSoundServerLoss : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void aSoundServerThatStopsEndsTheRecordingAndKeepsWhatWasHeard()
    {
        QVERIFY(server);
        AudioRecorder recorder(std::make_shared<desktop::PulseMicrophoneList>());
        QSignalSpy lost(&recorder, &AudioRecording::microphoneLost);
        runTask(recorder.start(u"loss_test_mic"_s));
        QVERIFY(recorder.isRecording());
        Tone tone(server->filePath(u"mic.fifo"_s));
        QVERIFY(tone.isOpen());
        tone.start();
        QVERIFY(waitUntil([&] { return tone.frames() >= kMicRate * 6 / 10; }));
        tone.stop();
        QCOMPARE(lost.size(), 0);

        server->stop();
        QVERIFY(waitUntil([&] { return lost.size() == 1; }, std::chrono::seconds(10)));
        // Its owner ends it, as at the length cap, with what was captured.
        QVERIFY(recorder.isRecording());
        const AudioRecording::Recording recording = recorder.stop();
        QVERIFY2(recording.seconds > 0.4, qPrintable(QString::number(recording.seconds)));
        QVERIFY(recording.wav.startsWith("RIFF"));
        QCOMPARE(lost.size(), 1);
    }

    // Qt reaches a server that came back only after a few seconds; until then the server
    // lists the microphone and Qt cannot open it.
    void aMicrophoneListedButNotOpenedSaysWhy_data()
    {
        QTest::addColumn<QString>("preferredId");
        QTest::newRow("the chosen microphone") << u"loss_test_mic"_s;
        QTest::newRow("the default microphone") << QString();
    }
    void aMicrophoneListedButNotOpenedSaysWhy()
    {
        QFETCH(QString, preferredId);
        if (!serverRuns()) {
            QVERIFY(startServer(*server));
        }
        {
            // Qt loses its connection: the one it holds breaks with the server's stop.
            // A start that fails has found it lost already.
            AudioRecorder reaching(std::make_shared<desktop::PulseMicrophoneList>());
            QSignalSpy lost(&reaching, &AudioRecording::microphoneLost);
            bool reached = true;
            try {
                runTask(reaching.start(u"loss_test_mic"_s));
            } catch (const AudioRecorderError &) {
                reached = false;
            }
            server->stop();
            if (reached) {
                QVERIFY(waitUntil([&] { return lost.size() == 1; }, std::chrono::seconds(10)));
            }
        }
        QVERIFY(startServer(*server));

        AudioRecorder recorder(std::make_shared<desktop::PulseMicrophoneList>());
        QString text;
        try {
            runTask(recorder.start(preferredId));
        } catch (const AudioRecorderError &e) {
            QCOMPARE(e.kind(), AudioRecorderError::Kind::couldNotStart);
            text = e.errorDescription();
        }
        if (text.isEmpty()) {
            recorder.discard();
            QSKIP("Qt reached the server again before the start");
        }
        QCOMPARE(text, u"Couldn't start recording: The sound server is not available."_s);
        QVERIFY(!recorder.isRecording());
    }

private:
    static bool serverRuns() { return !server->pactl({u"info"_s}).isEmpty(); }
};

int main(int argc, char **argv)
{
    // A stopped server closes the FIFO's other end; writing into it must fail, not kill us.
    std::signal(SIGPIPE, SIG_IGN);
    PrivateSoundServer own;
    if (!startServer(own)) {
        qCritical("the test's own sound server and its microphone did not start");
        return 1;
    }
    tavi::testing::PulseServerOverride pointedAt(own.address());
    server = &own;
    QCoreApplication app(argc, argv);
    TestAudioRecorderSoundServerLoss test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_audiorecorder_soundserverloss.moc"
