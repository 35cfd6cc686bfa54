// The audio thread's work per captured buffer of 1024 frames: the conversion to 24 kHz
// PCM16 and the meter. "realtime_fraction" is the time spent per second of audio, shown
// as a time: "130us" means 130 µs of work per second captured, a fraction of 0.00013.
#include "Tavi_Ruved/dictation/audio/AudioMeter.h"
#include "Tavi_Ruved/dictation/audio/PcmConverter.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

// One captured buffer of 1024 frames; every benchmark here works on exactly this many frames per
// iteration, and the audio-seconds count is derived from it.
constexpr qsizetype kFrames = 1024;

// Builds interleaved float samples holding two sines (220 Hz at 0.3 and 1800 Hz at 0.1, so the
// peak is at most 0.4), with the same value in every channel of a frame; at 44100 Hz stereo that
// is 2048 floats.
std::vector<float> speechLikeBuffer(int rate, int channels)
{
    std::vector<float> samples(static_cast<std::size_t>(kFrames * channels));
    for (qsizetype i = 0; i < kFrames; ++i) {
        const double t = double(i) / rate;
        const float v =
            float(0.3 * std::sin(2 * std::numbers::pi * 220 * t) + 0.1 * std::sin(2 * std::numbers::pi * 1800 * t));
        for (int c = 0; c < channels; ++c) {
            // Interleaved layout: frame i, channel c sits at i * channels + c.
            samples[std::size_t(i * channels + c)] = v;
        }
    }
    return samples;
}

void reportRealtimeFraction(benchmark::State &state, int rate)
{
    // Seconds of audio processed in all, e.g. 1000 iterations at 48000 Hz give 1000 * 1024 / 48000
    // ≈ 21.3 s; kIsRate divides this by the elapsed time and kInvert flips it, leaving time spent
    // per second of audio.
    const double audioSeconds = double(state.iterations()) * double(kFrames) / rate;
    state.counters["realtime_fraction"] =
        benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ConvertBuffer(benchmark::State &state)
{
    const int rate = int(state.range(0));
    const int channels = int(state.range(1));
    const auto input = speechLikeBuffer(rate, channels);
    // Sized from maxOutputSamples for one buffer at this rate and allocated once, so each convert
    // writes into the same storage and no allocation is timed.
    std::vector<qint16> out(std::size_t(tavi::PcmConverter::maxOutputSamples(kFrames, rate)));
    tavi::PcmConverter converter;
    for (auto _ : state) {
        // DoNotOptimize keeps the result and ClobberMemory keeps the writes to out, so the
        // compiler cannot drop the conversion.
        benchmark::DoNotOptimize(converter.convert(input.data(), kFrames, channels, rate, out.data()));
        benchmark::ClobberMemory();
    }
    reportRealtimeFraction(state, rate);
}
// 48000 Hz halves to 24 kHz, 44100 Hz stereo needs a non-integer ratio, and 16000 Hz has to be
// raised.
BENCHMARK(BM_ConvertBuffer)->ArgNames({"rate", "channels"})->Args({48000, 1})->Args({44100, 2})->Args({16000, 1});

void BM_MeterBuffer(benchmark::State &state)
{
    const int rate = int(state.range(0));
    const int channels = int(state.range(1));
    const auto input = speechLikeBuffer(rate, channels);
    tavi::AudioMeter meter;
    for (auto _ : state) {
        benchmark::DoNotOptimize(meter.update(input.data(), kFrames, channels, rate));
        benchmark::ClobberMemory();
    }
    reportRealtimeFraction(state, rate);
}
BENCHMARK(BM_MeterBuffer)->ArgNames({"rate", "channels"})->Args({48000, 1})->Args({44100, 2});

} // namespace

BENCHMARK_MAIN();
