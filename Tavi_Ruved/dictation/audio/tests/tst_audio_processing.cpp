/*
 * Unit tests of the audio code that needs no sound server. They cover PcmConverter's point
 * sampling, its carried position and the sample values it writes, and AudioRecorder's WAV header,
 * both built new and written in place. They also cover AudioMeter's band bins, band shares, decay
 * and guards, and AudioRecorder::orderedDevices. Most cases are data-driven QTest rows whose
 * expected numbers follow from the rates and constants.
 */
#include "Tavi_Ruved/dictation/audio/AudioMeter.h"
#include "Tavi_Ruved/dictation/audio/AudioRecorder.h"
#include "Tavi_Ruved/dictation/audio/PcmConverter.h"

#include <QTest>
#include <QtEndian>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

using namespace tavi;
using namespace Qt::StringLiterals;

namespace {

// Frame i of a mono ramp carries i, so an output sample names the frame it was read from.
std::vector<float> indexRamp(qsizetype frames, qsizetype first = 0)
{
    std::vector<float> samples(static_cast<std::size_t>(frames));
    for (qsizetype i = 0; i < frames; ++i) {
        // Scaling by 1/32767 is undone by the converter's ×32767 and rounding, so frame 3000 comes
        // out as sample 3000; the ramps here stay far below 32767.
        samples[std::size_t(i)] = float(first + i) / 32767.0f;
    }
    return samples;
}

std::vector<float> sine(double frequency, double rate, qsizetype frames, float amplitude = 1.0f)
{
    std::vector<float> samples(static_cast<std::size_t>(frames));
    for (qsizetype i = 0; i < frames; ++i) {
        samples[std::size_t(i)] = amplitude * float(std::sin(2 * std::numbers::pi * frequency * double(i) / rate));
    }
    return samples;
}

std::vector<qint16> convert(PcmConverter &converter, const std::vector<float> &interleaved, int channels, int rate)
{
    // Frames are the interleaved length over channels; the output is sized by maxOutputSamples, as
    // convert requires, then cut to what convert wrote.
    const qsizetype frames = qsizetype(interleaved.size()) / channels;
    std::vector<qint16> out(std::size_t(PcmConverter::maxOutputSamples(frames, rate)));
    out.resize(std::size_t(converter.convert(interleaved.data(), frames, channels, rate, out.data())));
    return out;
}

quint32 u32(const QByteArray &b, int at)
{
    return qFromLittleEndian<quint32>(b.constData() + at);
}
quint16 u16(const QByteArray &b, int at)
{
    return qFromLittleEndian<quint16>(b.constData() + at);
}

} // namespace

class TestAudioProcessing : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // --- conversion to 24 kHz ---

    void pointSamplingReadsTheNearestEarlierFrame_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<QList<int>>("counts");
        QTest::addColumn<QList<double>>("carried");
        // Each row gives, per 1024-frame buffer, the samples made and the position carried. At
        // 44.1 kHz the second buffer starts 1.325 frames in: (24,576,000 − 31,800) / 44,100 is
        // 556.6, so 557 samples, leaving 0.8125. At 22.05 kHz, 1115 steps of 22,050 pass
        // 24,576,000 by 9,750, which is 0.40625 frames.
        QTest::newRow("48 kHz takes every second frame") << 48000 << QList<int>{512, 512} << QList<double>{0, 0};
        QTest::newRow("44.1 kHz carries the fraction across buffers")
            << 44100 << QList<int>{558, 557, 557} << QList<double>{1.325, 0.8125, 0.3};
        QTest::newRow("16 kHz repeats frames without drifting")
            << 16000 << QList<int>{1536, 1536, 1536} << QList<double>{0, 0, 0};
        QTest::newRow("22.05 kHz") << 22050 << QList<int>{1115, 1115} << QList<double>{0.40625, 0.8125};
    }
    void pointSamplingReadsTheNearestEarlierFrame()
    {
        QFETCH(int, rate);
        QFETCH(QList<int>, counts);
        QFETCH(QList<double>, carried);
        PcmConverter converter;
        qsizetype produced = 0;
        for (int b = 0; b < counts.size(); ++b) {
            // Buffer b carries frames 1024·b onward, so each output value names its frame in the
            // whole stream.
            const auto out = convert(converter, indexRamp(1024, 1024 * b), 1, rate);
            QCOMPARE(qsizetype(out.size()), qsizetype(counts[b]));
            // Positions are exact multiples of 1/24000 frame, so only float rounding in position()
            // is allowed for.
            QVERIFY2(std::abs(converter.position() - carried[b]) < 1e-9,
                     qPrintable(QString::number(converter.position())));
            for (std::size_t k = 0; k < out.size(); ++k) {
                // Output sample j of the whole stream is input frame floor(j × step),
                // whatever buffer either falls in.
                const qint64 exact = (produced + qsizetype(k)) * rate / PcmConverter::kOutputRate;
                // Integer division floors: at 44.1 kHz, sample 1000 is frame 1837, since 1000 ×
                // 44100 / 24000 is 1837.5.
                QVERIFY2(
                    out[k] == exact,
                    qPrintable(
                        u"sample %1 read frame %2, expected %3"_s.arg(produced + qsizetype(k)).arg(out[k]).arg(exact)));
            }
            produced += qsizetype(out.size());
        }
    }

    void sampleValues_data()
    {
        const float nan = std::numeric_limits<float>::quiet_NaN();
        const float inf = std::numeric_limits<float>::infinity();
        QTest::addColumn<QList<float>>("frame");
        QTest::addColumn<int>("expected");
        QTest::newRow("stereo 1.0 and -1.0 cancel out") << QList<float>{1.0f, -1.0f} << 0;
        // The converter scales by 32767 and rounds: 0.5 gives 16383.5, which becomes 16384. −inf
        // with 0.5 averages (0 + 0.5) / 2 = 0.25, giving 8191.75 and so 8192. 0.3 gives about
        // 9830.1 and so 9830.
        QTest::newRow("1.5 is clipped to full scale") << QList<float>{1.5f} << 32767;
        QTest::newRow("-1.0 is -32767, never -32768") << QList<float>{-1.0f} << -32767;
        QTest::newRow("0.5 rounds half away from zero") << QList<float>{0.5f} << 16384;
        QTest::newRow("-0.5 rounds half away from zero") << QList<float>{-0.5f} << -16384;
        QTest::newRow("not a number is silence") << QList<float>{nan} << 0;
        QTest::newRow("infinity is silence") << QList<float>{inf} << 0;
        QTest::newRow("an infinite channel counts as 0 in the mean") << QList<float>{-inf, 0.5f} << 8192;
        QTest::newRow("three channels are averaged") << QList<float>{0.3f, 0.3f, 0.3f} << 9830;
    }
    void sampleValues()
    {
        QFETCH(QList<float>, frame);
        QFETCH(int, expected);
        PcmConverter converter;
        // Two copies of the frame at 48 kHz make exactly one output sample: end is 48,000 and one
        // step of 48,000 reaches it, so only the first copy is read.
        std::vector<float> two(frame.cbegin(), frame.cend());
        two.insert(two.end(), frame.cbegin(), frame.cend());
        const auto out = convert(converter, two, int(frame.size()), 48000);
        QCOMPARE(out.size(), std::size_t(1));
        QCOMPARE(int(out[0]), expected);
    }

    void aNewInputRateStartsReadingAtTheBufferStart()
    {
        PcmConverter converter;
        // After this buffer the position is 1.325 frames; had it been kept at 48 kHz, the first
        // sample would read frame 1, not 0.
        convert(converter, indexRamp(1024), 1, 44100);
        QVERIFY(converter.position() > 1);
        const auto out = convert(converter, indexRamp(1024), 1, 48000);
        QCOMPARE(out.size(), std::size_t(512));
        QCOMPARE(int(out[0]), 0);
        QCOMPARE(int(out[1]), 2);
    }

    void aSineKeepsItsFrequency_data()
    {
        QTest::addColumn<int>("rate");
        QTest::newRow("from 48 kHz") << 48000;
        QTest::newRow("from 44.1 kHz") << 44100;
    }
    void aSineKeepsItsFrequency()
    {
        QFETCH(int, rate);
        PcmConverter converter;
        // One second of a half-scale 1 kHz tone, fed in whole 1024-frame buffers only, so the last
        // partial buffer is left out (46 buffers at 48 kHz, 43 at 44.1 kHz).
        const auto input = sine(1000, rate, qsizetype(rate), 0.5f);
        std::vector<qint16> out;
        for (std::size_t at = 0; at + 1024 <= input.size(); at += 1024) {
            const auto part = convert(
                converter, std::vector<float>(input.begin() + qsizetype(at), input.begin() + qsizetype(at) + 1024), 1,
                rate);
            out.insert(out.end(), part.begin(), part.end());
        }
        int upward = 0;
        for (std::size_t k = 1; k < out.size(); ++k) {
            // Each cycle of the sine has one upward zero crossing, so crossings per second
            // estimate the frequency.
            upward += out[k - 1] < 0 && out[k] >= 0;
        }
        const double seconds = double(out.size()) / PcmConverter::kOutputRate;
        QVERIFY2(std::abs(double(upward) / seconds - 1000) < 5, qPrintable(QString::number(double(upward) / seconds)));
        // Half scale, as far as the sampling comes near the peaks.
        const qint16 peak = *std::max_element(out.begin(), out.end());
        // 16384 is 0.5 × 32767 rounded; sampling may miss the exact crest, hence the lower bound.
        QVERIFY2(peak >= 16300 && peak <= 16384, qPrintable(QString::number(peak)));
    }

    // --- WAV ---

    void wavHeader_data()
    {
        QTest::addColumn<QByteArray>("pcm");
        QTest::addColumn<int>("rate");
        QTest::newRow("empty recording is the bare header") << QByteArray() << 24000;
        QTest::newRow("a quarter second at 24 kHz") << QByteArray(12000, '\x7f') << 24000;
        QTest::newRow("another rate is written as given") << QByteArray("\x01\x02\x03\x04", 4) << 16000;
    }
    void wavHeader()
    {
        QFETCH(QByteArray, pcm);
        QFETCH(int, rate);
        const QByteArray wav = AudioRecorder::makeWAV(pcm, rate);
        // Checks the standard 44-byte RIFF layout: the RIFF size is 36 plus the data, then fmt
        // chunk size 16, format 1 (integer PCM), 1 channel, the rate, bytes per second at 2 per
        // sample, block align 2, 16 bits, and the data chunk's size.
        QCOMPARE(wav.size(), 44 + pcm.size());
        QCOMPARE(wav.left(4), "RIFF"_ba);
        QCOMPARE(u32(wav, 4), quint32(36 + pcm.size()));
        QCOMPARE(wav.mid(8, 4), "WAVE"_ba);
        QCOMPARE(wav.mid(12, 4), "fmt "_ba);
        QCOMPARE(u32(wav, 16), 16u);
        QCOMPARE(u16(wav, 20), quint16(1));
        QCOMPARE(u16(wav, 22), quint16(1));
        QCOMPARE(u32(wav, 24), quint32(rate));
        QCOMPARE(u32(wav, 28), quint32(rate * 2));
        QCOMPARE(u16(wav, 32), quint16(2));
        QCOMPARE(u16(wav, 34), quint16(16));
        QCOMPARE(wav.mid(36, 4), "data"_ba);
        QCOMPARE(u32(wav, 40), quint32(pcm.size()));
        QCOMPARE(wav.mid(44), pcm);

        // In place, as a recording is finished: the same header, and the bytes stay put.
        QByteArray inPlace = QByteArray(AudioRecorder::kWavHeaderBytes, '\0') + pcm;
        const char *before = inPlace.constData();
        AudioRecorder::writeWAVHeader(inPlace, rate);
        // The same pointer before and after: the header goes into the room already there, with no
        // new buffer.
        QCOMPARE(inPlace.constData(), before);
        QCOMPARE(inPlace, wav);
    }

    // --- meter ---

    void bandBins_data()
    {
        QTest::addColumn<float>("rate");
        QTest::addColumn<QList<int>>("bins");
        QTest::newRow("48 kHz") << 48000.0f << QList<int>{1, 2, 2, 5, 5, 9, 9, 16, 16, 26, 26, 48};
        QTest::newRow("16 kHz") << 16000.0f << QList<int>{2, 8, 8, 16, 16, 28, 28, 48, 48, 80, 80, 144};
        QTest::newRow("96 kHz: the lowest band is bin 1 alone")
            << 96000.0f << QList<int>{1, 1, 1, 2, 2, 4, 4, 8, 8, 13, 13, 24};
    }
    void bandBins()
    {
        QFETCH(float, rate);
        QFETCH(QList<int>, bins);
        // Each band is a pair of bin indices (first, last), flattened so that a row lists six
        // pairs.
        const auto actual = AudioMeter::bandBins(rate);
        QList<int> flat;
        for (const auto &[first, last] : actual) {
            flat << first << last;
        }
        QCOMPARE(flat, bins);
    }

    void aToneLandsInItsBand_data()
    {
        QTest::addColumn<int>("band");
        // The middle bin of each band at 48 kHz (93.75 Hz a bin).
        QTest::newRow("140 Hz: band 0") << 0;
        QTest::newRow("328 Hz: band 1") << 1;
        QTest::newRow("656 Hz: band 2") << 2;
        QTest::newRow("1172 Hz: band 3") << 3;
        QTest::newRow("1969 Hz: band 4") << 4;
        QTest::newRow("3469 Hz: band 5") << 5;
    }
    void aToneLandsInItsBand()
    {
        QFETCH(int, band);
        const auto [first, last] = AudioMeter::bandBins(48000)[std::size_t(band)];
        // The middle of the band's bins in Hz: a bin is 48000 / 512 = 93.75 Hz, so band 0 (bins 1
        // to 2) gives 1.5 × 93.75 ≈ 140 Hz.
        const double frequency = (first + last) / 2.0 * 48000.0 / 512.0;
        AudioMeter meter;
        const auto tone = sine(frequency, 48000, 512);
        const auto bands = meter.computeBands(tone.data(), 512, 48000, 1.0f);
        // The loudest band is scaled to exactly the level passed in, here 1.0.
        QCOMPARE(bands[std::size_t(band)], 1.0f);
        for (int b = 0; b < 6; ++b) {
            // Every band keeps its base share once anything is heard.
            QVERIFY2(bands[std::size_t(b)] >= 0.16f, qPrintable(u"band %1 is %2"_s.arg(b).arg(bands[std::size_t(b)])));
            if (b != band) {
                QVERIFY2(bands[std::size_t(b)] < 1.0f,
                         qPrintable(u"band %1 is %2"_s.arg(b).arg(bands[std::size_t(b)])));
            }
        }
        // Far from the tone, the band is little more than its base share.
        const int far = band < 3 ? 5 : 0;
        QVERIFY2(bands[std::size_t(far)] < 0.3f, qPrintable(QString::number(bands[std::size_t(far)])));
        // The bands follow the level they are given.
        const auto half = meter.computeBands(tone.data(), 512, 48000, 0.5f);
        QCOMPARE(half[std::size_t(band)], 0.5f);
    }

    void bandsOfNothing_data()
    {
        QTest::addColumn<float>("amplitude");
        QTest::addColumn<float>("level");
        QTest::addColumn<float>("rate");
        QTest::addColumn<float>("expected");
        QTest::newRow("silence has no loudest band") << 0.0f << 1.0f << 48000.0f << 0.0f;
        QTest::newRow("a tone at level 0 shows nothing") << 1.0f << 0.0f << 48000.0f << 0.0f;
        QTest::newRow("without a sample rate every band is the level") << 1.0f << 0.7f << 0.0f << 0.7f;
    }
    void bandsOfNothing()
    {
        QFETCH(float, amplitude);
        QFETCH(float, level);
        QFETCH(float, rate);
        QFETCH(float, expected);
        AudioMeter meter;
        const auto tone = sine(1000, 48000, 512, amplitude);
        // The same 1 kHz tone serves every row; only amplitude, level and rate change, so each row
        // isolates one cause of an empty or flat reading.
        const auto bands = meter.computeBands(tone.data(), 512, rate, level);
        for (float b : bands) {
            QCOMPARE(b, expected);
        }
    }

    void theFrameHoldsTheNewest512Samples()
    {
        AudioMeter meter;
        const auto tone = sine(700, 48000, 300);
        std::vector<float> padded(212, 0.0f);
        padded.insert(padded.end(), tone.begin(), tone.end());
        // 300 samples must read as 212 leading zeros plus those samples, and of 1024 only the last
        // 512 count, so the 3 kHz part leaves no trace.
        QCOMPARE(meter.computeBands(tone.data(), 300, 48000, 1.0f),
                 meter.computeBands(padded.data(), 512, 48000, 1.0f));

        std::vector<float> longer = sine(3000, 48000, 512);
        const auto newest = sine(200, 48000, 512);
        longer.insert(longer.end(), newest.begin(), newest.end());
        QCOMPARE(meter.computeBands(longer.data(), 1024, 48000, 1.0f),
                 meter.computeBands(newest.data(), 512, 48000, 1.0f));
    }

    void levelRisesAndFalls()
    {
        AudioMeter meter;
        const auto loud = sine(1000, 48000, 1024);
        const auto quiet = std::vector<float>(1024, 0.0f);
        auto reading = meter.update(loud.data(), 1024, 1, 48000);
        QVERIFY(reading);
        // The second expected level is 0.78 + 0.22 × 0.78 = 0.9516.
        QVERIFY(std::abs(reading->level - 0.78f) < 1e-5f);
        reading = meter.update(loud.data(), 1024, 1, 48000);
        QVERIFY(std::abs(reading->level - 0.9516f) < 1e-4f);
        float bandsBefore = reading->frequencyBands[3];
        QVERIFY(bandsBefore > 0.5f);

        // Silence: the level falls by 0.48 a buffer and snaps to 0 below 0.025, the
        // bands by 0.44 and snap below 0.02.
        float level = reading->level;
        int buffers = 0;
        // From 0.9516 the level goes 0.4568, 0.2193, 0.1052 and 0.0505; then 0.0242 is under 0.025
        // and snaps to 0, after five silent buffers. The cap of 20 ends the loop should it never
        // reach 0.
        while (level > 0 && buffers < 20) {
            reading = meter.update(quiet.data(), 1024, 1, 48000);
            const float expected = level * 0.48f < 0.025f ? 0.0f : level * 0.48f;
            QVERIFY2(std::abs(reading->level - expected) < 1e-5f, qPrintable(QString::number(reading->level)));
            const float band = bandsBefore * 0.44f < 0.02f ? 0.0f : bandsBefore * 0.44f;
            QVERIFY(std::abs(reading->frequencyBands[3] - band) < 1e-5f);
            level = reading->level;
            bandsBefore = reading->frequencyBands[3];
            ++buffers;
        }
        QCOMPARE(level, 0.0f);
        QCOMPARE(reading->frequencyBands, (std::array<float, 6>{}));
    }

    void levelIgnoresSamplesThatAreNotNumbers()
    {
        AudioMeter meter;
        auto samples = sine(1000, 48000, 1024);
        samples[10] = std::numeric_limits<float>::quiet_NaN();
        samples[20] = std::numeric_limits<float>::infinity();
        const auto reading = meter.update(samples.data(), 1024, 1, 48000);
        QVERIFY(reading);
        QVERIFY(std::isfinite(reading->level) && reading->level > 0.7f);
        for (float b : reading->frequencyBands) {
            QVERIFY(std::isfinite(b));
        }
    }

    void aBufferWithoutFramesIsNotMetered()
    {
        AudioMeter meter;
        const float one = 1.0f;
        // Zero frames and zero channels both give no reading, and the level stays where it was.
        QVERIFY(!meter.update(&one, 0, 1, 48000));
        QVERIFY(!meter.update(&one, 1, 0, 48000));
        QCOMPARE(meter.level(), 0.0f);
    }

    // --- device list ---

    void devicesAppearOnceSortedByName()
    {
        // Id "b" appears twice and only its first entry, "Beta", stays; "B" is a separate id;
        // "Beta" and "beta" are equal ignoring case and keep their input order.
        const QList<AudioInputDevice> found{{u"b"_s, u"Beta"_s},
                                            {u"g"_s, u"gamma"_s},
                                            {u"a"_s, u"alpha"_s},
                                            {u"b"_s, u"Again b"_s},
                                            {u"B"_s, u"beta"_s}};
        const QList<AudioInputDevice> expected{
            {u"a"_s, u"alpha"_s}, {u"b"_s, u"Beta"_s}, {u"B"_s, u"beta"_s}, {u"g"_s, u"gamma"_s}};
        QCOMPARE(AudioRecorder::orderedDevices(found), expected);
    }
};

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication; nothing here needs a GUI.
QTEST_GUILESS_MAIN(TestAudioProcessing)
#include "tst_audio_processing.moc"
