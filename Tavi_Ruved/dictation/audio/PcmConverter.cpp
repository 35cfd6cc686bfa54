/*
 * Point-samples interleaved float frames down to 16-bit mono at 24000 Hz. maxOutputSamples sizes
 * the caller's buffer. convert steps an integer read position by the input rate through the buffer
 * and keeps the remainder for the next call, so buffers must arrive in stream order. reset forgets
 * both the position and the rate.
 */
#include "Tavi_Ruved/dictation/audio/PcmConverter.h"

#include <algorithm>
#include <cmath>

namespace tavi {

qsizetype PcmConverter::maxOutputSamples(qsizetype frames, int inputRate)
{
    if (frames <= 0 || inputRate <= 0) {
        return 0;
    }
    return qsizetype(frames * kOutputRate / inputRate) + 1;
}

qsizetype PcmConverter::convert(const float *interleaved, qsizetype frames, int channels, int inputRate, qint16 *out)
{
    if (frames <= 0 || channels <= 0 || inputRate <= 0) {
        return 0;
    }
    if (inputRate != m_inputRate) {
        m_inputRate = inputRate;
        m_position = 0;
    }
    // Positions count in 1/24000 frame, so one output sample is `inputRate` of them.
    const qint64 end = qint64(frames) * kOutputRate;
    qsizetype written = 0;
    qint64 p = m_position;
    while (p < end) {
        const qsizetype i = std::min(qsizetype(p / kOutputRate), frames - 1);
        const float *frame = interleaved + i * channels;
        float sum = 0;
        for (int c = 0; c < channels; ++c) {
            const float s = frame[c];
            sum += std::isfinite(s) ? s : 0.0f;
        }
        const float mean = sum / float(channels);
        // 32767 on both sides: full-scale negative input never reaches -32768.
        out[written++] = qint16(std::round(std::clamp(mean, -1.0f, 1.0f) * 32767.0f));
        p += inputRate;
    }
    // E.g. 1024 frames at 44100 Hz: end is 24,576,000, 558 samples bring p to 24,607,800, and
    // 31,800 (1.325 frames) carry over.
    m_position = p - end;
    return written;
}

void PcmConverter::reset()
{
    m_position = 0;
    m_inputRate = 0;
}

} // namespace tavi
