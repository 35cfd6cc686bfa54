// The harness gives an audio test a real sound server whose default input plays what
// the test writes into a FIFO: a tone written there comes back through QAudioSource.
#include <QAudioFormat>
#include <QAudioSource>
#include <QMediaDevices>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <numbers>
#include <vector>

class TestHarnessAudio : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void toneWrittenToTheMicrophoneIsCaptured()
    {
        // The FIFO path and its sample rate come from the harness; the Qt device is then found by
        // matching TAVI_TEST_MIC_SOURCE against each input's id, the last match winning.
        const QByteArray fifo = qgetenv("TAVI_TEST_MIC_FIFO");
        const int fifoRate = qEnvironmentVariableIntValue("TAVI_TEST_MIC_RATE");
        QVERIFY2(!fifo.isEmpty() && fifoRate > 0, "the harness exports the virtual microphone");
        const QString source = qEnvironmentVariable("TAVI_TEST_MIC_SOURCE");

        QAudioDevice device;
        for (const QAudioDevice &d : QMediaDevices::audioInputs())
            if (QString::fromUtf8(d.id()) == source)
                device = d;
        QVERIFY2(!device.isNull(), "virtual microphone listed by Qt");

        // The capture format is fixed at 24 kHz mono Int16 whatever the FIFO's rate, and the
        // frequency check below measures against 24000.
        QAudioFormat format;
        format.setSampleRate(24000);
        format.setChannelCount(1);
        format.setSampleFormat(QAudioFormat::Int16);
        QAudioSource input(device, format);
        QIODevice *io = input.start();
        QVERIFY(io);

        // O_NONBLOCK makes open fail instead of blocking when nothing reads the FIFO, so a missing
        // sound server fails this check rather than hanging the test.
        const int fd = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK);
        QVERIFY(fd >= 0);
        // 1 s of a 440 Hz tone at half scale, written in 20 ms pieces at the real rate.
        const int piece = fifoRate / 50;
        QByteArray captured;
        for (int n = 0; n < 50; ++n) {
            std::vector<qint16> samples(piece);
            for (int i = 0; i < piece; ++i)
                samples[i] = qint16(16384 * std::sin(2 * std::numbers::pi * 440 * double(n * piece + i) / fifoRate));
            (void)!::write(fd, samples.data(), samples.size() * sizeof(qint16));
            QTest::qWait(20);
            captured += io->readAll();
        }
        // A last wait lets the tail of the tone still in the server's buffers reach the source.
        QTest::qWait(200);
        captured += io->readAll();
        ::close(fd);
        input.stop();

        const auto *pcm = reinterpret_cast<const qint16 *>(captured.constData());
        const qsizetype count = captured.size() / 2;
        // 12000 samples is half a second at the 24 kHz capture rate.
        QVERIFY2(count > 12000, qPrintable(QStringLiteral("only %1 samples captured").arg(count)));
        double sumSquares = 0;
        int crossings = 0;
        for (qsizetype i = 0; i < count; ++i) {
            sumSquares += double(pcm[i]) * pcm[i];
            if (i > 0 && (pcm[i - 1] < 0) != (pcm[i] < 0))
                ++crossings;
        }
        // A half-scale sine has an RMS near 0.35 of full scale, so 0.2 leaves a margin below it.
        const double rms = std::sqrt(sumSquares / count) / 32768.0;
        // A sine crosses zero twice per cycle: about 880 crossings in one second of capture gives
        // 880 / 2 / 1 s = 440 Hz.
        const double hz = crossings / 2.0 / (double(count) / 24000.0);
        QVERIFY2(rms > 0.2, qPrintable(QStringLiteral("rms %1").arg(rms)));
        QVERIFY2(std::abs(hz - 440) < 30, qPrintable(QStringLiteral("%1 Hz").arg(hz)));
    }
};

QTEST_GUILESS_MAIN(TestHarnessAudio)
#include "tst_harness_audio.moc"
