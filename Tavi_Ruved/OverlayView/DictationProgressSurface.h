#pragma once

#include <QRectF>
#include <QString>

class QPainter;

namespace tavi {

// The processing bar: a darker violet surface with a lighter fill growing from the left.
struct DictationProgressSurface {
    static constexpr qreal minimumFillWidth = 12;

    double progress = 0;

    qreal fillWidth(qreal width) const;
    void paint(QPainter &painter, const QRectF &surface) const;
};

// The processing bar's fill as a whole percentage, cut toward zero ("3%" for 0.035).
struct ProcessingPercentage {
    double progress = 0;

    QString text() const;
};

} // namespace tavi
