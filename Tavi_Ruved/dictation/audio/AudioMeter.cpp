/*
 * Turns each captured buffer into a smoothed meter reading. update mixes the frames to mono, maps
 * their RMS loudness through decibels onto a gated 0..1 target level, and keeps the newest
 * kFftSize mono samples. computeBands windows those samples, runs an FFTW real transform, and
 * takes the RMS magnitude over each band's bins. It then scales every band relative to the loudest
 * one and by the target level. Both level and bands move toward their targets with separate attack
 * and release rates. Fft owns the FFTW buffers and plan, and planning and destroying take a
 * process-wide mutex.
 */
#include "Tavi_Ruved/dictation/audio/AudioMeter.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>

namespace tavi {

namespace {

// Keeps log10 away from zero: silence gives -120 dB.
constexpr float kLevelFloor = 0.000001f;
constexpr float kDecibelOffset = 55;
// With the offset, -55 dB maps to 0 and -6 dB (= -55 + 49) maps to 1.
constexpr float kDecibelSpan = 49;
// Normalised loudness below this gives a target of 0.
constexpr float kLevelGate = 0.025f;
constexpr float kLevelExponent = 1.08f;
constexpr float kLevelAttack = 0.78f;
constexpr float kLevelRelease = 0.52f;
// Once the target is 0, a level below this drops straight to 0 instead of decaying forever.
constexpr float kLevelSnap = 0.025f;
constexpr float kBandAttack = 0.74f;
constexpr float kBandRelease = 0.56f;
constexpr float kBandSnap = 0.02f;
constexpr float kPeakFloor = 0.000001f;
constexpr float kBandExponent = 0.48f;
constexpr float kBandBase = 0.16f;
// A band equal to the peak gives level × (0.16 + 0.84) = level; an empty band gives 0.16 × level.
constexpr float kBandSpan = 0.84f;

constexpr int kBins = AudioMeter::kFftSize / 2;

// FFTW's planner is not thread-safe; only fftwf_execute is.
std::mutex &plannerMutex()
{
    static std::mutex mutex;
    return mutex;
}

} // namespace

struct AudioMeter::Fft {
    float *frame = nullptr;
    fftwf_complex *spectrum = nullptr;
    fftwf_plan plan = nullptr;
    std::array<float, kFftSize> window{};
    std::array<float, kFftSize> tail{};

    Fft()
    {
        frame = fftwf_alloc_real(kFftSize);
        // A real transform of 512 samples yields 257 complex bins, 0..256.
        spectrum = fftwf_alloc_complex(kBins + 1);
        // On allocation failure the plan stays null, and computeBands then returns every band
        // equal to the level.
        if (frame && spectrum) {
            std::lock_guard lock(plannerMutex());
            plan = fftwf_plan_dft_r2c_1d(kFftSize, frame, spectrum, FFTW_ESTIMATE);
        }
        // Scaled like the window and transform the band floor was tuned with (a Hann
        // window normalised to unit power, and a transform giving twice the DFT), so
        // that kPeakFloor means the same here; the scale drops out everywhere else.
        const float scale = std::sqrt(2.0f / 3.0f);
        for (int j = 0; j < kFftSize; ++j) {
            window[j] = scale * (1.0f - std::cos(2.0f * std::numbers::pi_v<float> * float(j) / float(kFftSize)));
        }
    }
    ~Fft()
    {
        if (plan) {
            std::lock_guard lock(plannerMutex());
            fftwf_destroy_plan(plan);
        }
        fftwf_free(frame);
        fftwf_free(spectrum);
    }
    Q_DISABLE_COPY_MOVE(Fft)
};

AudioMeter::AudioMeter() : m_fft(std::make_unique<Fft>())
{
}

AudioMeter::~AudioMeter() = default;

void AudioMeter::reset()
{
    m_level = 0;
    m_bands.fill(0);
}

std::optional<AudioMeterSample> AudioMeter::update(const float *interleaved, qsizetype frames, int channels,
                                                   double sampleRate)
{
    if (!interleaved || frames < 1 || channels < 1) {
        return std::nullopt;
    }
    // The mono mix of every frame feeds the loudness; the newest kFftSize of them
    // are kept for the spectrum.
    const qsizetype tailStart = std::max<qsizetype>(0, frames - kFftSize);
    double sumOfSquares = 0;
    for (qsizetype i = 0; i < frames; ++i) {
        const float *frame = interleaved + i * channels;
        float sum = 0;
        for (int c = 0; c < channels; ++c) {
            // Non-finite samples count as silence, so a NaN cannot spread into the level.
            sum += std::isfinite(frame[c]) ? frame[c] : 0.0f;
        }
        const float m = sum / float(channels);
        sumOfSquares += double(m) * double(m);
        if (i >= tailStart) {
            m_fft->tail[std::size_t(i - tailStart)] = m;
        }
    }
    const float rms = float(std::sqrt(sumOfSquares / double(frames)));
    const float db = 20.0f * std::log10(std::max(rms, kLevelFloor));
    float normalised = (db + kDecibelOffset) / kDecibelSpan;
    normalised = std::isnan(normalised) ? 0.0f : std::clamp(normalised, 0.0f, 1.0f);
    // E.g. rms 0.01 → -40 dB → 15/49 ≈ 0.306 → target ≈ 0.278.
    const float target = normalised < kLevelGate ? 0.0f : std::pow(normalised, kLevelExponent);

    const float k = target > m_level ? kLevelAttack : kLevelRelease;
    const float next = m_level + (target - m_level) * k;
    // E.g. from 0 toward 0.5: 0.39; then toward 0: 0.39 − 0.39 × 0.52 ≈ 0.187.
    m_level = (next < kLevelSnap && target == 0) ? 0.0f : next;

    // Passes only the tail samples this buffer filled.
    const auto targets = computeBands(m_fft->tail.data(), frames - tailStart, float(sampleRate), target);
    for (int b = 0; b < kBandCount; ++b) {
        const float t = targets[b];
        float v = m_bands[b];
        v += (t - v) * (t > v ? kBandAttack : kBandRelease);
        if (t == 0 && v < kBandSnap) {
            v = 0;
        }
        m_bands[b] = v;
    }
    return AudioMeterSample{m_level, m_bands};
}

std::array<std::pair<int, int>, AudioMeter::kBandCount> AudioMeter::bandBins(float sampleRate)
{
    std::array<std::pair<int, int>, kBandCount> bins{};
    for (int b = 0; b < kBandCount; ++b) {
        const auto [low, high] = kBandEdges[std::size_t(b)];
        // Bin 0 holds the DC term and is never used.
        bins[std::size_t(b)] = {std::max(1, int(std::trunc(low * float(kFftSize) / sampleRate))),
                                std::min(int(std::trunc(high * float(kFftSize) / sampleRate)), kBins - 1)};
    }
    return bins;
}

std::array<float, AudioMeter::kBandCount> AudioMeter::computeBands(const float *mono, qsizetype count, float sampleRate,
                                                                   float level)
{
    std::array<float, kBandCount> bands{};
    // Also catches a NaN rate, which fails the comparison.
    if (!m_fft->plan || !(sampleRate > 0)) {
        bands.fill(level);
        return bands;
    }
    float *frame = m_fft->frame;
    const qsizetype n = std::clamp<qsizetype>(count, 0, kFftSize);
    const qsizetype lead = kFftSize - n;
    // Fewer samples than kFftSize are zero-padded in front, so the newest stay at the end.
    std::fill_n(frame, lead, 0.0f);
    std::copy_n(mono + (count - n), n, frame + lead);
    for (int j = 0; j < kFftSize; ++j) {
        frame[j] *= m_fft->window[std::size_t(j)];
    }
    fftwf_execute(m_fft->plan);

    std::array<float, kBandCount> values{};
    const auto bins = bandBins(sampleRate);
    for (int b = 0; b < kBandCount; ++b) {
        const auto [first, last] = bins[std::size_t(b)];
        if (first > last) {
            values[std::size_t(b)] = 0;
            continue;
        }
        double sum = 0;
        for (int k = first; k <= last; ++k) {
            const double re = 2.0 * double(m_fft->spectrum[k][0]);
            const double im = 2.0 * double(m_fft->spectrum[k][1]);
            sum += re * re + im * im;
        }
        values[std::size_t(b)] = float(std::sqrt(std::max(0.0, sum / double(last - first + 1))));
    }
    // A silent target gives all-zero bands, whatever the spectrum.
    if (level <= 0) {
        return bands;
    }
    const float peak = *std::max_element(values.begin(), values.end());
    if (peak <= kPeakFloor) {
        return bands;
    }
    for (int b = 0; b < kBandCount; ++b) {
        const float r = std::clamp(values[std::size_t(b)] / peak, 0.0f, 1.0f);
        // E.g. a band at a quarter of the peak gives 0.16 + 0.84 × 0.25^0.48 ≈ 0.59, times the
        // level.
        bands[std::size_t(b)] = std::min(level * (kBandBase + kBandSpan * std::pow(r, kBandExponent)), 1.0f);
    }
    return bands;
}

} // namespace tavi
