#pragma once

#include <QList>
#include <QRectF>

class QPainter;

namespace tavi {

// The listening waveform: thin white bars mirrored about the centre one, which shows
// the level; the bars beside it show the frequency bands from the lowest outward.
struct RuvedMark {
    static constexpr qreal minimumBarHeight = 4;
    static constexpr qreal barHeightRange = 21;

    float level = 0;
    QList<float> frequencyBands;
    int barCount = 13;
    qreal barWidth = 2;
    qreal barSpacing = 2;

    // 4 for silence up to 25 for a full reading; missing, negative and NaN values are silence.
    qreal barHeight(int index) const;
    // The value a bar shows, clamped to [0, 1].
    qreal barValue(int index) const;

    qreal rowWidth() const;

    // Bars of the given heights, centred in `area`.
    static void paint(QPainter &painter, const QRectF &area, const QList<qreal> &heights, qreal barWidth,
                      qreal barSpacing);
};

} // namespace tavi
