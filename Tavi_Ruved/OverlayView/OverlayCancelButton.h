#pragma once

#include "Tavi_Ruved/OverlayView/Spring.h"

#include <QAbstractButton>
#include <QTimer>

class QSvgRenderer;

namespace tavi {

// The overlay's round cancel button: a faint white disc with a cross that dips to 90 %
// while pressed.
class OverlayCancelButton : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr qreal pressedScale = 0.9;

    explicit OverlayCancelButton(QWidget *parent = nullptr);
    ~OverlayCancelButton() override;

    // Faded with the slot it sits in.
    void setContentOpacity(qreal opacity);
    qreal labelScale() const { return m_scale.value(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    bool hitButton(const QPoint &pos) const override;

private:
    void animate();

    QSvgRenderer *m_cross;
    Spring m_scale{0.25, 0.72, 1};
    QTimer m_frame;
    qreal m_opacity = 1;
};

} // namespace tavi
