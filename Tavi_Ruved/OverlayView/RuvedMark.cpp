/*
 * Turns the level and frequency bands into bar heights, then paints them. barValue() picks the
 * level for the centre bar and a band for every other bar, chosen by its distance from the centre.
 * barHeight() curves and scales that value into pixels. The static paint() lays out any list of
 * heights as a centred row.
 */
#include "Tavi_Ruved/OverlayView/RuvedMark.h"

#include <QPainter>

#include <cmath>

namespace tavi {

qreal RuvedMark::barValue(int index) const
{
    // With 13 bars the centre is index 6. Indices 5 and 7 both read band 0, and indices 0 and 12
    // read band 5.
    const int centre = (barCount - 1) / 2;
    const int d = index - centre;
    qreal v = 0;
    if (d == 0) {
        v = level;
    } else {
        const int band = std::abs(d) - 1;
        if (band < frequencyBands.size())
            v = frequencyBands.at(band);
    }
    if (std::isnan(v) || v < 0)
        return 0;
    return std::min<qreal>(v, 1);
}

qreal RuvedMark::barHeight(int index) const
{
    // The 0.88 power lifts middle values: 0.5^0.88 ≈ 0.543, and 0.543 × 21 + 4 ≈ 15.41 px.
    return std::pow(barValue(index), 0.88) * barHeightRange + minimumBarHeight;
}

qreal RuvedMark::rowWidth() const
{
    // Thirteen 2 px bars with 2 px gaps: 26 + 24 = 50.
    return barCount <= 0 ? 0 : barCount * barWidth + (barCount - 1) * barSpacing;
}

void RuvedMark::paint(QPainter &painter, const QRectF &area, const QList<qreal> &heights, qreal barWidth,
                      qreal barSpacing)
{
    const auto count = heights.size();
    if (count == 0)
        return;
    // The width comes from the list it is given, not from barCount, so any number of heights
    // centres correctly.
    const qreal width = count * barWidth + (count - 1) * barSpacing;
    qreal x = area.center().x() - width / 2;
    const qreal middle = area.center().y();
    for (const qreal height : heights) {
        painter.fillRect(QRectF(x, middle - height / 2, barWidth, height), Qt::white);
        x += barWidth + barSpacing;
    }
}

} // namespace tavi
