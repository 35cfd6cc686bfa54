/*
 * Integration tests that record through a live sound server run by the test harness, which names a
 * pipe-source microphone's FIFO, rate and id in TAVI_TEST_MIC_* variables. MicFeeder plays
 * generated signals into such FIFOs in real time. pactl loads a second microphone, mutes, and sets
 * defaults, and through nothingRecords it shows that no stream is left open. The tests cover
 * sample-exact capture, device choice, each start failure, the length cap, a microphone that goes
 * away, ends that cross each other, and opens that never answer, which HeldOpen holds through the
 * recorder's beforeOpen hook. init drains the FIFO, and cleanup unloads the second microphone and
 * restores the default source.
 */
#include "Tavi_Ruved/dictation/audio/AudioCapture.h"
#include "Tavi_Ruved/dictation/audio/AudioRecorder.h"
#include "Tavi_Ruved/services/AudioRecorderError.h"
#include "platform/desktop/pulse/PulseMicrophoneList.h"

#include "testing/CoroTest.h"
#include "testing/Wait.h"
#include "testing/audio/Pactl.h"
#include "testing/audio/PrivateSoundServer.h"
#include "testing/audio/PulseServerOverride.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QElapsedTimer>
#include <QMediaDevices>
#include <QPointer>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QtEndian>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <numbers>
#include <optional>
#include <set>

using namespace tavi;
using namespace Qt::StringLiterals;
using tavi::testing::pactl;
using tavi::testing::PrivateSoundServer;
using tavi::testing::PulseServerOverride;
using tavi::testing::runTask;
using tavi::testing::waitUntil;

namespace {

using Signal = std::function<float(qint64 frame)>;

Signal tone(double frequency, int rate, float amplitude)
{
    // A pure function of the frame number, so written() can recompute any frame's value after the
    // fact.
    return [=](qint64 frame) {
        return amplitude * float(std::sin(2 * std::numbers::pi * frequency * double(frame) / rate));
    };
}

const Signal silence = [](qint64) { return 0.0f; };

qint16 toS16(float v)
{
    // Clamped to 32767/32768 before scaling by 32768, so 1.0 becomes 32767 and −1.0 becomes
    // −32768, as s16le allows.
    return qint16(std::lround(std::clamp(v, -1.0f, 32767.0f / 32768.0f) * 32768.0f));
}

// Plays a signal into a pipe-source microphone the way a live one delivers: s16le in
// 20 ms pieces, as many as the time since start() calls for (the source passes on
// whatever is written, at once), so a late timer on a loaded machine is caught up.
class MicFeeder : public QObject {
public:
    MicFeeder(const QString &fifo, int rate, int channels, Signal signal)
        : m_rate(rate),
          m_channels(channels),
          m_signal(std::move(signal))
    {
        // Opening a FIFO write-only and non-blocking fails when nothing has it open for reading,
        // so isOpen shows whether the pipe source is reading it.
        m_fd = ::open(fifo.toLocal8Bit().constData(), O_WRONLY | O_NONBLOCK);
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(20);
        connect(&m_timer, &QTimer::timeout, this, &MicFeeder::catchUp);
    }
    ~MicFeeder() override
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    bool isOpen() const { return m_fd >= 0; }
    void start()
    {
        m_clock.start();
        // m_frame keeps counting across starts, so the wave stays continuous, while m_startFrame
        // lets hasPlayed and playedSeconds measure this start alone.
        m_startFrame = m_frame;
        catchUp();
        m_timer.start();
    }
    void stop() { m_timer.stop(); }
    // Whether this much has been written since start().
    bool hasPlayed(std::chrono::milliseconds duration) const
    {
        // E.g. 1000 ms at 48000 Hz needs 48,000 frames written since start().
        return m_frame - m_startFrame >= duration.count() * m_rate / 1000;
    }
    // Plays for `duration`, measured by what was written.
    void play(std::chrono::milliseconds duration)
    {
        start();
        QVERIFY(waitUntil([&] { return hasPlayed(duration); }));
        stop();
    }
    // How long what was written since start() plays: a timer that fires late writes
    // past the duration asked for, to catch up.
    double playedSeconds() const { return double(m_frame - m_startFrame) / m_rate; }
    // The s16 value of the frame, as written.
    qint16 written(qint64 frame) const { return toS16(m_signal(frame)); }

private:
    void catchUp()
    {
        // E.g. 45 ms after start at 48000 Hz, 2,160 frames are due; whole 960-frame pieces are
        // written while m_frame is short of that, so three pieces (2,880 frames) go out and
        // writing runs up to one piece ahead.
        const qint64 due = m_startFrame + m_clock.elapsed() * m_rate / 1000;
        while (m_frame < due && writePiece()) {
        }
    }

    // False when the pipe is full or nobody reads it.
    bool writePiece()
    {
        // One piece is 20 ms: 960 frames at 48 kHz make 1,920 bytes mono, and 882 frames at 44.1
        // kHz stereo make 3,528 bytes.
        const int frames = m_rate / 50;
        QByteArray piece(frames * m_channels * 2, Qt::Uninitialized);
        auto *out = reinterpret_cast<qint16 *>(piece.data());
        for (int i = 0; i < frames; ++i) {
            // Every channel of a frame carries the same value.
            const qint16 v = qToLittleEndian(written(m_frame + i));
            for (int c = 0; c < m_channels; ++c) {
                out[i * m_channels + c] = v;
            }
        }
        // Pieces are below PIPE_BUF, so a write is whole or fails (nobody reading).
        if (m_fd >= 0 && ::write(m_fd, piece.constData(), size_t(piece.size())) == piece.size()) {
            m_frame += frames;
            return true;
        }
        // A full pipe or, with SIGPIPE ignored in main, an unloaded source both land here and stop
        // catchUp's loop.
        return false;
    }

    int m_fd = -1;
    int m_rate;
    int m_channels;
    Signal m_signal;
    qint64 m_frame = 0;
    qint64 m_startFrame = 0;
    QElapsedTimer m_clock;
    QTimer m_timer;
};

// Filled by the PCM handler on the audio thread and read by the test on the main thread, so the
// handler and joined() take the mutex; threads records each thread that delivered a chunk.
struct PcmLog {
    std::mutex mutex;
    QList<QByteArray> chunks;
    std::set<QThread *> threads;

    QByteArray joined()
    {
        std::lock_guard lock(mutex);
        QByteArray all;
        for (const QByteArray &c : std::as_const(chunks)) {
            all += c;
        }
        return all;
    }
};

std::shared_ptr<PcmLog> logPcm(AudioRecorder &recorder)
{
    auto log = std::make_shared<PcmLog>();
    // The handler holds the log by shared_ptr, so the log lives as long as any copy of the
    // handler.
    recorder.setOnPCM([log](const QByteArray &chunk) {
        std::lock_guard lock(log->mutex);
        log->chunks.append(chunk);
        log->threads.insert(QThread::currentThread());
    });
    return log;
}

QList<qint16> samplesOf(const QByteArray &wav)
{
    QList<qint16> samples;
    // Skips the 44-byte WAV header and reads little-endian 16-bit samples; a trailing odd byte is
    // ignored.
    for (qsizetype at = 44; at + 1 < wav.size(); at += 2) {
        samples.append(qFromLittleEndian<qint16>(wav.constData() + at));
    }
    return samples;
}

double frequencyOf(const QList<qint16> &samples)
{
    int upward = 0;
    for (qsizetype k = 1; k < samples.size(); ++k) {
        upward += samples[k - 1] < 0 && samples[k] >= 0;
    }
    // One upward crossing per cycle, divided by the length in seconds at 24000 samples a second.
    return upward / (double(samples.size()) / AudioRecorder::kSampleRate);
}

int peakOf(const QList<qint16> &samples)
{
    int peak = 0;
    for (qint16 s : samples) {
        peak = std::max(peak, std::abs(int(s)));
    }
    return peak;
}

// The list opens a connection for every question, so a recorder asks whichever server
// PULSE_SERVER names at that moment.
std::shared_ptr<desktop::MicrophoneList> serverMicrophones()
{
    return std::make_shared<desktop::PulseMicrophoneList>();
}

bool nothingRecords()
{
    // An empty list of source outputs means that no stream, the recorder's or any other, is
    // reading from any source.
    return pactl({u"list"_s, u"short"_s, u"source-outputs"_s}).trimmed().isEmpty();
}

bool qtLists(const QByteArray &id)
{
    const auto inputs = QMediaDevices::audioInputs();
    // loadSecondMicrophone waits on this, so a new source is in Qt's list before a test opens it.
    return std::any_of(inputs.cbegin(), inputs.cend(), [&](const QAudioDevice &d) { return d.id() == id; });
}

// The server's microphones, telling when a survey has been answered.
class WatchedMicrophones : public desktop::MicrophoneList {
public:
    std::optional<QList<Microphone>> microphones() override { return m_list.microphones(); }
    std::optional<Survey> survey() override
    {
        auto answer = m_list.survey();
        // Set only after the survey returns, and atomic because the recorder asks on a worker
        // thread while the test polls from the main thread.
        surveyed = true;
        return answer;
    }
    std::atomic<bool> surveyed = false;

private:
    desktop::PulseMicrophoneList m_list;
};

// Holds the recorder's first device open on the audio thread until released, as Qt
// does when the sound server never answers the stream; later opens go through.
class HeldOpen {
public:
    static std::function<void()> hook(const std::shared_ptr<HeldOpen> &held)
    {
        return [held] {
            std::unique_lock lock(held->m_mutex);
            // Only the first open is held: later ones find m_thread set and go straight through.
            if (held->m_thread)
                return;
            held->m_thread = QThread::currentThread();
            // Blocks the audio thread until release(); the tests' scope guards release it even
            // when a check fails, so the thread is not left waiting.
            held->m_changed.wait(lock, [&] { return held->m_released; });
        };
    }
    // The thread held, once it is.
    QThread *thread()
    {
        std::lock_guard lock(m_mutex);
        return m_thread;
    }
    void release()
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    QThread *m_thread = nullptr;
    bool m_released = false;
};

// Once armed, hands the capture a second end while it handles the call next queued for
// it, as the main thread does when it ends a recording the moment it hears capture end.
class ArrivesDuring : public QObject {
public:
    ArrivesDuring(AudioCapture &capture, void (AudioCapture::*end)()) : m_capture(&capture), m_end(end)
    {
        // The filter sees each event sent to the capture before the capture handles it.
        capture.installEventFilter(this);
    }
    void arm() { m_armed = true; }
    // The second end has been handled.
    bool arrived() const { return m_arrived; }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        // Disarmed on first use, so exactly one extra end is queued, behind the queued call that
        // the capture is about to handle; returning false lets that call through.
        if (m_armed && event->type() == QEvent::MetaCall) {
            m_armed = false;
            QMetaObject::invokeMethod(
                m_capture,
                [this, capture = m_capture, end = m_end] {
                    (capture->*end)();
                    m_arrived = true;
                },
                Qt::QueuedConnection);
        }
        return false;
    }

private:
    AudioCapture *m_capture;
    void (AudioCapture::*m_end)();
    bool m_armed = false;
    bool m_arrived = false;
};

// Long enough for an audio thread that answers, even under a sanitizer.
constexpr std::chrono::milliseconds kAudioThreadWait{1000};

AudioRecorderError::Kind startFailure(QCoro::Task<> starting, QString *text = nullptr)
{
    try {
        runTask(std::move(starting));
    } catch (const AudioRecorderError &e) {
        if (text) {
            *text = e.errorDescription();
        }
        return e.kind();
    }
    // Kind(-1) stands for a start that did not throw, which no expected kind equals.
    return AudioRecorderError::Kind(-1);
}

AudioRecorderError::Kind startFailure(AudioRecorder &recorder, const QString &id, QString *text = nullptr)
{
    try {
        runTask(recorder.start(id));
    } catch (const AudioRecorderError &e) {
        if (text) {
            *text = e.errorDescription();
        }
        return e.kind();
    }
    return AudioRecorderError::Kind(-1);
}

} // namespace

class TestAudioRecorder : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // Without the harness's variables nothing else can run, so the whole test case stops here.
        QVERIFY2(!qEnvironmentVariableIsEmpty("TAVI_TEST_MIC_FIFO"), "needs the test harness's sound server");
        m_micFifo = qEnvironmentVariable("TAVI_TEST_MIC_FIFO");
        m_micRate = qEnvironmentVariableIntValue("TAVI_TEST_MIC_RATE");
        m_micId = qEnvironmentVariable("TAVI_TEST_MIC_SOURCE");
        QVERIFY(m_micRate > 0);
    }

    // What a test wrote that nobody recorded would otherwise reach the next recording
    // the moment it starts.
    void init()
    {
        // Reading the FIFO non-blocking until read returns 0 or −1 empties it, and opening it for
        // reading does not block.
        const int fd = ::open(m_micFifo.toLocal8Bit().constData(), O_RDONLY | O_NONBLOCK);
        QVERIFY(fd >= 0);
        char scrap[4096];
        while (::read(fd, scrap, sizeof scrap) > 0) {
        }
        ::close(fd);
    }

    void cleanup()
    {
        if (!m_secondModule.isEmpty()) {
            pactl({u"unload-module"_s, m_secondModule});
            m_secondModule.clear();
        }
        // Restored after every test, since choosesTheMicrophone moves the default to
        // tavi_test_mic2.
        pactl({u"set-default-source"_s, m_micId});
    }

    void capturesWhatTheMicrophoneHears_data()
    {
        QTest::addColumn<double>("frequency");
        QTest::addColumn<float>("amplitude");
        QTest::newRow("a 1 kHz sine keeps its frequency") << 1000.0 << 0.5f;
        QTest::newRow("silence is silence") << 0.0 << 0.0f;
    }
    void capturesWhatTheMicrophoneHears()
    {
        QFETCH(double, frequency);
        QFETCH(float, amplitude);
        AudioRecorder recorder(serverMicrophones());
        const auto pcm = logPcm(recorder);
        QList<AudioMeterSample> readings;
        bool readingsOnMain = true;
        connect(&recorder, &AudioRecording::meter, this, [&](const AudioMeterSample &s) {
            readings.append(s);
            readingsOnMain = readingsOnMain && QThread::currentThread() == thread();
        });

        // Recording starts before the feeder writes anything, and init emptied the FIFO, so output
        // sample j is written frame 2j at 48 kHz.
        runTask(recorder.start(QString()));
        QVERIFY(recorder.isRecording());
        MicFeeder mic(m_micFifo, m_micRate, 1, tone(frequency, m_micRate, amplitude));
        QVERIFY(mic.isOpen());
        // play returns once a full second is written, at least 48,000 frames at 48 kHz.
        mic.play(std::chrono::milliseconds(1000));
        const auto recording = recorder.stop();
        QVERIFY(!recorder.isRecording());

        const QByteArray wav = recording.wav;
        QCOMPARE(wav.left(4), "RIFF"_ba);
        QCOMPARE(qFromLittleEndian<quint32>(wav.constData() + 24), 24000u);
        // The recording's length is its PCM bytes over 48000, that is 2 bytes for each of 24000
        // samples a second.
        QCOMPARE(recording.seconds, double(wav.size() - 44) / 48000.0);
        // Never more than the microphone was given.
        QVERIFY2(recording.seconds > 0.8 && recording.seconds <= mic.playedSeconds() + 0.05,
                 qPrintable(u"%1 s recorded of %2 s played"_s.arg(recording.seconds).arg(mic.playedSeconds())));

        // The chunks handed on while recording are the recording, piece by piece: one
        // 1024-frame buffer at 48 kHz makes 512 samples.
        QCOMPARE(pcm->joined(), wav.mid(44));
        {
            std::lock_guard lock(pcm->mutex);
            for (qsizetype i = 0; i + 1 < pcm->chunks.size(); ++i) {
                // The last chunk may be short; all the others are one full buffer's worth.
                QCOMPARE(pcm->chunks[i].size(), qsizetype(1024));
            }
            // A single delivering thread, not the main one, shows that the handler runs on the
            // audio thread.
            QCOMPARE(pcm->threads.size(), std::size_t(1));
            QVERIFY(*pcm->threads.begin() != thread());
        }

        // Each output sample is every second input frame, as the server turned it
        // into float (v / 32768) and we back into 16 bits.
        const QList<qint16> samples = samplesOf(wav);
        // E.g. a written 32767 reaches the recorder as 32767 / 32768 and comes back as 32766, so
        // the expected values are rebuilt step by step rather than copied.
        const auto expected = [&](qint64 j) {
            const float v = float(mic.written(2 * j)) / 32768.0f;
            return qint16(std::round(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
        };
        for (qsizetype j = 0; j < samples.size(); ++j) {
            QVERIFY2(samples[j] == expected(j),
                     qPrintable(u"sample %1 is %2, not %3"_s.arg(j).arg(samples[j]).arg(expected(j))));
        }
        if (frequency > 0) {
            QVERIFY(std::abs(frequencyOf(samples) - frequency) < frequency * 0.01);
        }

        // One second at 48 kHz is about 47 buffers of 1024 frames, and each buffer is metered; 30
        // leaves room for late delivery.
        QVERIFY(readings.size() >= 30);
        QVERIFY(readingsOnMain);
        if (amplitude > 0) {
            QVERIFY2(readings.last().level > 0.85f, qPrintable(QString::number(readings.last().level)));
        } else {
            // Silence must read as the empty sample.
            QCOMPARE(readings.last(), AudioMeterSample{});
        }
    }

    void choosesTheMicrophone_data()
    {
        QTest::addColumn<bool>("serverDefault");
        QTest::addColumn<QString>("preferredId");
        QTest::newRow("no preference follows the sound server's default") << true << QString();
        QTest::newRow("a preference picks that microphone") << false << u"tavi_test_mic2"_s;
    }
    void choosesTheMicrophone()
    {
        QFETCH(bool, serverDefault);
        QFETCH(QString, preferredId);
        // A 44.1 kHz stereo microphone added after the harness's own, which Qt would
        // wrongly report as the default input.
        const QString fifo = loadSecondMicrophone(44100, 2);
        QVERIFY(!fifo.isEmpty());
        if (serverDefault) {
            pactl({u"set-default-source"_s, u"tavi_test_mic2"_s});
        }
        AudioRecorder recorder(serverMicrophones());
        runTask(recorder.start(preferredId));
        MicFeeder second(fifo, 44100, 2, tone(440, 44100, 0.25f));
        // The harness's microphone runs silent at the same time, so a recording from the wrong one
        // would fail the 440 Hz and peak checks.
        MicFeeder first(m_micFifo, m_micRate, 1, silence);
        first.start();
        second.play(std::chrono::milliseconds(800));
        first.stop();
        const auto samples = samplesOf(recorder.stop().wav);
        // More than half a second of the 800 ms played, at 24000 samples a second.
        QVERIFY2(samples.size() > 24000 / 2, qPrintable(QString::number(samples.size())));
        QVERIFY2(std::abs(frequencyOf(samples) - 440) < 440 * 0.02, qPrintable(QString::number(frequencyOf(samples))));
        // 0.25 amplitude is 8192 in 16 bits; the stereo channels are equal, so their mean keeps
        // it.
        QVERIFY(std::abs(peakOf(samples) - 8192) < 100);
    }

    void anUnknownMicrophoneIsNotAvailable()
    {
        AudioRecorder recorder(serverMicrophones());
        QSignalSpy readings(&recorder, &AudioRecording::meter);
        QString text;
        QCOMPARE(startFailure(recorder, u"no_such_microphone"_s, &text),
                 AudioRecorderError::Kind::inputDeviceUnavailable);
        QCOMPARE(text, u"The selected microphone is not available."_s);
        QVERIFY(!recorder.isRecording());
        // The failed start left no stream open on the server.
        QVERIFY(nothingRecords());
        // The failed start tore down through discard, which reports a zero reading.
        QVERIFY(readings.wait(2000));
        QCOMPARE(readings.last().at(0).value<AudioMeterSample>(), AudioMeterSample{});
    }

    void aMutedMicrophoneRecordsAndIsLoggedAsAWarning()
    {
        pactl({u"set-source-mute"_s, m_micId, u"1"_s});
        auto unmute = qScopeGuard([&] { pactl({u"set-source-mute"_s, m_micId, u"0"_s}); });
        // Waits until the server reports the mute, so the recorder is sure to see it at start.
        QVERIFY(waitUntil([&] { return pactl({u"get-source-mute"_s, m_micId}).contains("yes"); }));
        AudioRecorder recorder(serverMicrophones());
        // QTest fails the test if this warning is not logged.
        QTest::ignoreMessage(QtWarningMsg, qPrintable(u"microphone_muted device="_s + m_micId));
        runTask(recorder.start(QString()));
        QVERIFY(recorder.isRecording());
        recorder.discard();
    }

    void theLengthLimitEndsCaptureAndSaysSo()
    {
        // A 500 ms cap: the PCM stops at 0.5 × 48000 = 24,000 bytes.
        AudioRecorder recorder(serverMicrophones(), std::chrono::milliseconds(500));
        const auto pcm = logPcm(recorder);
        bool onMain = false;
        int limits = 0;
        connect(&recorder, &AudioRecording::recordingLimitReached, this, [&] {
            ++limits;
            // onMain checks that the signal reaches the main thread, not the audio thread.
            onMain = QThread::currentThread() == thread();
        });
        runTask(recorder.start(QString()));
        MicFeeder mic(m_micFifo, m_micRate, 1, tone(300, m_micRate, 0.3f));
        mic.start();
        QVERIFY(waitUntil([&] { return limits > 0; }, std::chrono::seconds(3)));
        QVERIFY(waitUntil(nothingRecords));
        // Another 200 ms of tone after the stream has closed must add nothing to the 24,000 bytes.
        QTest::qWait(200);
        mic.stop();
        QCOMPARE(limits, 1);
        QVERIFY(onMain);
        QVERIFY(recorder.isRecording()); // the owner ends it, as a press of stop
        const auto recording = recorder.stop();
        QCOMPARE(recording.seconds, 0.5);
        QCOMPARE(recording.wav.size(), qsizetype(44 + 24000));
        QCOMPARE(pcm->joined().size(), qsizetype(24000));
    }

    void aMicrophoneThatGoesAwayEndsCaptureAndKeepsTheRecording_data()
    {
        QTest::addColumn<bool>("stoppedWhenTold");
        QTest::newRow("stopped by its owner later") << false;
        // As the app does, while the audio thread is still letting go of the device.
        QTest::newRow("stopped by its owner the moment it is told") << true;
    }
    void aMicrophoneThatGoesAwayEndsCaptureAndKeepsTheRecording()
    {
        QFETCH(bool, stoppedWhenTold);
        const QString fifo = loadSecondMicrophone(48000, 1);
        QVERIFY(!fifo.isEmpty());
        AudioRecorder recorder(serverMicrophones());
        QSignalSpy lost(&recorder, &AudioRecording::microphoneLost);
        std::optional<AudioRecording::Recording> recording;
        std::optional<AudioRecorderError::Kind> failure;
        const auto stop = [&] {
            try {
                recording = recorder.stop();
            } catch (const AudioRecorderError &e) {
                failure = e.kind();
            }
        };
        if (stoppedWhenTold) {
            // Stops from inside the microphoneLost handler itself.
            connect(&recorder, &AudioRecording::microphoneLost, this, stop);
        }
        runTask(recorder.start(u"tavi_test_mic2"_s));
        double playedOnTheSecond = 0;
        {
            MicFeeder second(fifo, 48000, 1, tone(500, 48000, 0.25f));
            second.play(std::chrono::milliseconds(600));
            playedOnTheSecond = second.playedSeconds();
        }
        QCOMPARE(lost.size(), 0);
        // Unloading the module removes the recording's microphone while its stream is open.
        pactl({u"unload-module"_s, m_secondModule});
        m_secondModule.clear();
        // The server would carry the stream over to the remaining microphone; the
        // recorder lets go of it instead, and tells its owner once.
        QVERIFY(waitUntil(nothingRecords));
        // Exactly one microphoneLost, checked again at the end so that a second one would be
        // caught.
        QVERIFY(waitUntil([&] { return lost.size() == 1; }));
        if (!stoppedWhenTold) {
            // A loud 2000 Hz tone on the remaining microphone: the peak and frequency checks below
            // would catch any of it in the recording.
            MicFeeder first(m_micFifo, m_micRate, 1, tone(2000, m_micRate, 0.9f));
            first.play(std::chrono::milliseconds(400));
            QVERIFY(recorder.isRecording());
            stop();
        }
        QVERIFY(!failure);
        QVERIFY(recording);
        QVERIFY(!recorder.isRecording());
        const auto samples = samplesOf(recording->wav);
        // What the second microphone was given, and nothing of the first.
        QVERIFY2(recording->seconds > 0.4 && recording->seconds < playedOnTheSecond + 0.1,
                 qPrintable(u"%1 s recorded of %2 s played"_s.arg(recording->seconds).arg(playedOnTheSecond)));
        // 0.25 amplitude peaks at 8192, well below the 0.9 tone's.
        QVERIFY2(peakOf(samples) <= 8192, qPrintable(QString::number(peakOf(samples))));
        QVERIFY(std::abs(frequencyOf(samples) - 500) < 10);
        QCOMPARE(lost.size(), 1);
    }

    // An end of capture (the device check's finish, or the capture's own at the length
    // cap) that is under way when its owner's stop or discard arrives from the main
    // thread: both let go of the device, and the later one must find it let go of.
    void anEndThatArrivesWhileCaptureEndsKeepsWhatWasHeard_data()
    {
        QTest::addColumn<bool>("atTheLengthCap");
        QTest::addColumn<bool>("thenDiscard");
        QTest::newRow("a stop during the device check's finish") << false << false;
        QTest::newRow("a discard during the device check's finish") << false << true;
        QTest::newRow("a stop while the capture ends at the length cap") << true << false;
    }
    void anEndThatArrivesWhileCaptureEndsKeepsWhatWasHeard()
    {
        QFETCH(bool, atTheLengthCap);
        QFETCH(bool, thenDiscard);
        const auto inputs = QMediaDevices::audioInputs();
        const auto device = std::find_if(inputs.cbegin(), inputs.cend(),
                                         [&](const QAudioDevice &d) { return d.id() == m_micId.toUtf8(); });
        QVERIFY(device != inputs.cend());
        QAudioFormat format = device->preferredFormat();
        // The device's own rate and channels, with float samples.
        format.setSampleFormat(QAudioFormat::Float);
        // At the cap, 0.3 s is 14,400 bytes and is reached within the 600 ms played; otherwise 10
        // s is never reached.
        const qint64 capBytes =
            atTheLengthCap ? AudioRecorder::kBytesPerSecond * 3 / 10 : AudioRecorder::kBytesPerSecond * 10;

        int limits = 0;
        std::optional<ArrivesDuring> second;
        AudioCapture::Outlets outlets;
        outlets.limitReached = [&] {
            ++limits;
            second->arm(); // the capture has queued its own end
        };
        // On this thread, where the test decides when the second end arrives.
        AudioCapture capture(capBytes, outlets);
        second.emplace(capture, thenDiscard ? &AudioCapture::close : &AudioCapture::finish);
        // Empty text means the device opened.
        QCOMPARE(capture.start(*device, format), QString());
        MicFeeder mic(m_micFifo, m_micRate, 1, tone(300, m_micRate, 0.3f));
        mic.play(std::chrono::milliseconds(600));
        if (!atTheLengthCap) {
            second->arm();
            // Arming first makes the filter see this queued finish and queue the second end right
            // behind it.
            QMetaObject::invokeMethod(
                &capture, [&] { capture.finish(); }, Qt::QueuedConnection);
        }
        QVERIFY(waitUntil(nothingRecords));
        // The second end must have been handled after the first one.
        QVERIFY(waitUntil([&] { return second->arrived(); }));
        QCOMPARE(limits, atTheLengthCap ? 1 : 0);

        const QByteArray recording = capture.takeRecording();
        const double seconds = double(recording.size() - AudioCapture::kHeaderRoom) / AudioRecorder::kBytesPerSecond;
        if (atTheLengthCap) {
            // At the cap, exactly capBytes of PCM follow the header room, the second end
            // notwithstanding.
            QCOMPARE(recording.size(), AudioCapture::kHeaderRoom + capBytes);
        } else {
            QVERIFY2(seconds > 0.5, qPrintable(QString::number(seconds)));
        }
        QVERIFY(std::abs(frequencyOf(samplesOf(recording)) - 300) < 300 * 0.02);
    }

    void aStartCalledOffByADiscardRecordsNothingAndTheNextStartRecords_data()
    {
        QTest::addColumn<bool>("afterTheSurvey");
        QTest::newRow("called off while the microphones are surveyed") << false;
        QTest::newRow("called off once the survey is in, while the microphone opens") << true;
    }
    void aStartCalledOffByADiscardRecordsNothingAndTheNextStartRecords()
    {
        QFETCH(bool, afterTheSurvey);
        auto microphones = std::make_shared<WatchedMicrophones>();
        AudioRecorder recorder(microphones);
        QCoro::Task<> first = recorder.start(QString());
        // Waiting for the survey moves the discard from the survey to the opening of the device.
        if (afterTheSurvey) {
            QVERIFY(waitUntil([&] { return microphones->surveyed.load(); }));
        }
        recorder.discard();
        // The called-off start reports couldNotStart, not success.
        QCOMPARE(startFailure(std::move(first)), AudioRecorderError::Kind::couldNotStart);
        QVERIFY(!recorder.isRecording());
        QVERIFY(waitUntil(nothingRecords));

        runTask(recorder.start(QString()));
        QVERIFY(recorder.isRecording());
        MicFeeder mic(m_micFifo, m_micRate, 1, tone(300, m_micRate, 0.3f));
        mic.play(std::chrono::milliseconds(400));
        const auto recording = recorder.stop();
        QVERIFY2(recording.seconds > 0.3, qPrintable(QString::number(recording.seconds)));
    }

    void aDiscardGivesUpAnOpenThatNeverAnswersAndTheNextStartRecordsAfresh()
    {
        auto held = std::make_shared<HeldOpen>();
        auto releaseAtTheEnd = qScopeGuard([&] { held->release(); });
        // The hook holds the first open; kAudioThreadWait of 1 s bounds how long discard waits for
        // it.
        AudioRecorder recorder(serverMicrophones(), AudioRecorder::kMaxRecordingDuration,
                               AudioRecorder::kDeviceCheckInterval, kAudioThreadWait, HeldOpen::hook(held));
        const auto pcm = logPcm(recorder);
        QSignalSpy lost(&recorder, &AudioRecording::microphoneLost);
        QSignalSpy limits(&recorder, &AudioRecording::recordingLimitReached);
        QCoro::Task<> first = recorder.start(QString());
        QVERIFY(waitUntil([&] { return held->thread() != nullptr; }));
        QThread *const heldAt = held->thread();
        QPointer<QThread> heldThread = heldAt;

        // Returns once the wait runs out; the held thread is given up and stays blocked.
        recorder.discard();
        QVERIFY(!recorder.isRecording());

        // Records on a fresh audio thread while the old one is still held.
        runTask(recorder.start(QString()));
        QVERIFY(recorder.isRecording());
        MicFeeder mic(m_micFifo, m_micRate, 1, tone(300, m_micRate, 0.3f));
        mic.start();
        QVERIFY(waitUntil([&] { return mic.hasPlayed(std::chrono::milliseconds(400)); }));
        // The held open now goes through, on a thread that is no longer the recorder's.
        held->release();
        QCOMPARE(startFailure(std::move(first)), AudioRecorderError::Kind::couldNotStart);
        // The abandoned thread finishes and its QThread is deleted once its open goes through.
        QVERIFY(waitUntil([&] { return heldThread.isNull(); }));
        QVERIFY(waitUntil([&] { return mic.hasPlayed(std::chrono::milliseconds(800)); }));
        mic.stop();

        QVERIFY(recorder.isRecording());
        const auto recording = recorder.stop();
        QVERIFY2(recording.seconds > 0.65, qPrintable(QString::number(recording.seconds)));
        QVERIFY(std::abs(frequencyOf(samplesOf(recording.wav)) - 300) < 300 * 0.02);
        QCOMPARE(pcm->joined(), recording.wav.mid(44));
        {
            std::lock_guard lock(pcm->mutex);
            QCOMPARE(pcm->threads.size(), std::size_t(1));
            // The given-up capture never handed PCM to the handler, and neither microphoneLost nor
            // recordingLimitReached came from it.
            QVERIFY(*pcm->threads.begin() != heldAt);
        }
        QCOMPARE(lost.size(), 0);
        QCOMPARE(limits.size(), 0);
        // The held capture's late open must also close again.
        QVERIFY(waitUntil(nothingRecords));
    }

    void aRecorderThatEndsGivesUpAnOpenThatNeverAnswers()
    {
        auto held = std::make_shared<HeldOpen>();
        auto releaseAtTheEnd = qScopeGuard([&] { held->release(); });
        auto recorder = std::make_unique<AudioRecorder>(serverMicrophones(), AudioRecorder::kMaxRecordingDuration,
                                                        AudioRecorder::kDeviceCheckInterval, kAudioThreadWait,
                                                        HeldOpen::hook(held));
        QCoro::Task<> first = recorder->start(QString());
        QVERIFY(waitUntil([&] { return held->thread() != nullptr; }));
        QPointer<QThread> heldThread = held->thread();

        // Destroys the recorder while its audio thread is held.
        recorder.reset();

        // Once free, the thread opens, finds nobody to tell, closes and goes.
        held->release();
        // The start begun before the recorder went away still ends with couldNotStart.
        QCOMPARE(startFailure(std::move(first)), AudioRecorderError::Kind::couldNotStart);
        QVERIFY(waitUntil([&] { return heldThread.isNull(); }));
        QVERIFY(waitUntil(nothingRecords));
    }

    void tooShortOrNoRecordingIsEmpty()
    {
        AudioRecorder recorder(serverMicrophones());
        // A stop with nothing ever started is empty.
        QCOMPARE(stopFailure(recorder), AudioRecorderError::Kind::empty);

        runTask(recorder.start(QString()));
        MicFeeder mic(m_micFifo, m_micRate, 1, tone(300, m_micRate, 0.3f));
        // 100 ms is under the 250 ms minimum, so stop reports empty and still tears the capture
        // down.
        mic.play(std::chrono::milliseconds(100));
        QCOMPARE(stopFailure(recorder), AudioRecorderError::Kind::empty);
        QVERIFY(!recorder.isRecording());
        QVERIFY(nothingRecords());
    }

    void startingAgainWhileRecordingKeepsTheRecording()
    {
        AudioRecorder recorder(serverMicrophones());
        runTask(recorder.start(QString()));
        MicFeeder mic(m_micFifo, m_micRate, 1, tone(300, m_micRate, 0.3f));
        mic.start();
        QVERIFY(waitUntil([&] { return mic.hasPlayed(std::chrono::milliseconds(400)); }));
        // A second start, even for an unknown microphone, neither throws nor disturbs the running
        // recording.
        runTask(recorder.start(u"no_such_microphone"_s));
        QVERIFY(recorder.isRecording());
        QVERIFY(waitUntil([&] { return mic.hasPlayed(std::chrono::milliseconds(800)); }));
        mic.stop();
        const auto recording = recorder.stop();
        // More than 0.65 s of the 800 ms shows that the recording ran through the second start.
        QVERIFY2(recording.seconds > 0.65, qPrintable(QString::number(recording.seconds)));
    }

    void discardDropsTheRecording()
    {
        AudioRecorder recorder(serverMicrophones());
        const auto pcm = logPcm(recorder);
        QList<AudioMeterSample> readings;
        connect(&recorder, &AudioRecording::meter, this, [&](const AudioMeterSample &s) { readings.append(s); });
        runTask(recorder.start(QString()));
        MicFeeder mic(m_micFifo, m_micRate, 1, tone(300, m_micRate, 0.5f));
        mic.play(std::chrono::milliseconds(400));
        recorder.discard();
        QVERIFY(!recorder.isRecording());
        QVERIFY(nothingRecords());
        // The count after discard; a later discard must not add to it.
        const qsizetype chunks = pcm->chunks.size();
        QVERIFY(chunks > 0);
        // The discard's zero reading is awaited, not expected on return.
        QVERIFY(waitUntil([&] { return !readings.isEmpty() && readings.last() == AudioMeterSample{}; }));
        QCOMPARE(stopFailure(recorder), AudioRecorderError::Kind::empty);
        // And a discard with nothing recording is harmless.
        recorder.discard();
        QCOMPARE(pcm->chunks.size(), chunks);
    }

    void listsTheServersMicrophones()
    {
        AudioRecorder recorder(serverMicrophones());
        const auto devices = recorder.availableInputDevices();
        QVERIFY(devices.contains(AudioInputDevice{m_micId, u"TaviTestMicrophone"_s}));
        for (const auto &d : devices) {
            // Monitors of outputs are left out of the list.
            QVERIFY2(!d.id.endsWith(u".monitor"_s), qPrintable(d.id));
        }
        // Granted, since the harness's microphone is a real input.
        QVERIFY(runTask(recorder.requestMicrophonePermission()));
    }

    void withoutAMicrophoneTheStartSaysWhichPartIsMissing_data()
    {
        QTest::addColumn<bool>("monitorOnly");
        QTest::addColumn<AudioRecorderError::Kind>("kind");
        QTest::addColumn<QString>("expectedText");
        QTest::newRow("a sound server with only the monitor of an output")
            << true << AudioRecorderError::Kind::noInput << u"No microphone input is available."_s;
        QTest::newRow("no sound server at all") << false << AudioRecorderError::Kind::noSoundServer
                                                << u"Can't reach the sound server, so no microphone is available."_s;
    }
    void withoutAMicrophoneTheStartSaysWhichPartIsMissing()
    {
        QFETCH(bool, monitorOnly);
        QFETCH(AudioRecorderError::Kind, kind);
        QFETCH(QString, expectedText);
        PrivateSoundServer server;
        // A socket path inside the server's directory that nothing listens on, for the no-server
        // row.
        QString address = u"unix:"_s + server.filePath(u"absent"_s);
        if (monitorOnly) {
            QVERIFY(server.start());
            address = server.address();
        }
        // Points the microphone list at that address for this scope.
        PulseServerOverride pointedAt(address);
        AudioRecorder recorder(serverMicrophones());
        // Permission is refused in both cases, without anything being opened.
        QVERIFY(!runTask(recorder.requestMicrophonePermission()));
        QString text;
        QCOMPARE(startFailure(recorder, QString(), &text), kind);
        QCOMPARE(text, expectedText);
        QVERIFY(!recorder.isRecording());
    }

private:
    static AudioRecorderError::Kind stopFailure(AudioRecorder &recorder)
    {
        try {
            recorder.stop();
        } catch (const AudioRecorderError &e) {
            return e.kind();
        }
        // Kind(-1) means that stop returned a recording.
        return AudioRecorderError::Kind(-1);
    }

    // Loads a second pipe-source microphone and returns the FIFO that feeds it.
    QString loadSecondMicrophone(int rate, int channels)
    {
        // A new FIFO name for each call, in the test's temporary directory.
        const QString fifo = m_dir.filePath(u"mic2-%1.fifo"_s.arg(++m_fifoCount));
        // pactl prints the module's index, kept so that cleanup can unload it.
        m_secondModule = QString::fromUtf8(
            pactl({u"load-module"_s, u"module-pipe-source"_s, u"source_name=tavi_test_mic2"_s, u"file="_s + fifo,
                   u"format=s16le"_s, u"rate=%1"_s.arg(rate), u"channels=%1"_s.arg(channels),
                   u"source_properties=device.description=SecondMicrophone"_s})
                .trimmed());
        // Empty when the module did not load or Qt never lists the source.
        if (m_secondModule.isEmpty() || !waitUntil([] { return qtLists("tavi_test_mic2"); })) {
            return {};
        }
        return fifo;
    }

    QTemporaryDir m_dir;
    QString m_micFifo;
    int m_micRate = 0;
    QString m_micId;
    QString m_secondModule;
    int m_fifoCount = 0;
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Writing into the FIFO of a microphone that was unloaded must fail, not kill us.
    std::signal(SIGPIPE, SIG_IGN);
    TestAudioRecorder test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_audiorecorder.moc"
