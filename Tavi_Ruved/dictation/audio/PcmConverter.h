#pragma once

#include <QtGlobal>

namespace tavi {

// Turns captured float frames into 16-bit mono at 24000 Hz by point sampling: each
// output sample is the channel mean of the nearest earlier input frame, with no
// interpolation and no filter. The read position is carried from one buffer to the
// next, so the output keeps the exact rate ratio across buffer edges.
class PcmConverter {
public:
    static constexpr int kOutputRate = 24000;

    // Room `convert` needs for one buffer of `frames` frames at `inputRate`.
    static qsizetype maxOutputSamples(qsizetype frames, int inputRate);

    // Converts interleaved frames into `out`, which has room for maxOutputSamples();
    // returns how many samples were written. Samples that are not finite count as 0.
    // A rate other than the previous buffer's starts reading at the buffer's start.
    qsizetype convert(const float *interleaved, qsizetype frames, int channels, int inputRate, qint16 *out);

    void reset();

    // The read position carried into the next buffer, in input frames (0 <= p < step).
    double position() const { return double(m_position) / kOutputRate; }

private:
    // In 1/24000ths of an input frame, so that the position never drifts: added up as
    // floating point, a step such as 2/3 frame lands just short of the buffer's end and
    // reads one sample too many in every buffer.
    qint64 m_position = 0;
    int m_inputRate = 0;
};

} // namespace tavi
