#pragma once

#include "Tavi_Ruved/services/AudioMeterSample.h"

#include <QtGlobal>

#include <array>
#include <memory>
#include <optional>
#include <utility>

namespace tavi {

// The recording's live meter: an overall level and six frequency bands, each 0..1,
// smoothed from one buffer to the next. The level is the loudness in decibels mapped
// onto 0..1; the bands are the spectrum of the newest 512 samples relative to its
// loudest band, scaled by the level. Everything it needs is allocated once, when it is
// made, so the audio thread never allocates for it.
class AudioMeter {
public:
    static constexpr int kFftSize = 512;
    static constexpr int kBandCount = 6;
    // (low, high) edges of each band, in Hz.
    static constexpr std::array<std::pair<float, float>, kBandCount> kBandEdges{
        {{80, 280}, {280, 520}, {520, 900}, {900, 1500}, {1500, 2500}, {2500, 4500}}};

    AudioMeter();
    ~AudioMeter();
    Q_DISABLE_COPY_MOVE(AudioMeter)

    // One step per captured buffer of interleaved frames; the reading to deliver, or
    // none for a buffer without frames or channels (nothing changes then).
    std::optional<AudioMeterSample> update(const float *interleaved, qsizetype frames, int channels, double sampleRate);

    // The FFT bins (first, last, both included) each band averages at `sampleRate`;
    // first > last for a band that no bin covers. Adjacent bands may share a bin.
    static std::array<std::pair<int, int>, kBandCount> bandBins(float sampleRate);

    // The unsmoothed bands of mono samples at `sampleRate` for the target `level`.
    std::array<float, kBandCount> computeBands(const float *mono, qsizetype count, float sampleRate, float level);

    void reset();

    float level() const { return m_level; }
    const std::array<float, kBandCount> &bands() const { return m_bands; }

private:
    struct Fft;
    std::unique_ptr<Fft> m_fft;
    float m_level = 0;
    std::array<float, kBandCount> m_bands{};
};

} // namespace tavi
