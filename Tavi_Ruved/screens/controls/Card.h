#pragma once

#include "Tavi_Ruved/screens/controls/SurfaceHost.h"

class QVBoxLayout;

namespace tavi::screens {

// The one card look of settings cards, stat tiles and shortcut cards: 17 inside, the
// whole width offered, a light fill with a fine border and inner highlight, and a soft
// shadow that its host paints. Content goes into contentLayout().
class Card : public SurfaceHost {
    Q_OBJECT
public:
    static constexpr int padding = 17;
    static constexpr qreal cornerRadius = 14;

    explicit Card(QWidget *parent = nullptr);

    QVBoxLayout *contentLayout() const { return m_layout; }

protected:
    void paintSurface(QPainter &painter) override;

private:
    QVBoxLayout *m_layout;
};

} // namespace tavi::screens
