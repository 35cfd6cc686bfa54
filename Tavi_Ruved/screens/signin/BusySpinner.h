/*
 * A fixed-size square widget draws its arc from m_angle. Its timer advances that angle once per
 * frameInterval, starting on show and stopping on hide.
 */
#pragma once

#include <QColor>
#include <QWidget>

#include <chrono>

class QTimer;

namespace tavi::screens {

// A small turning arc that says a request is running.
class BusySpinner : public QWidget {
    Q_OBJECT
public:
    // With the 30-degree step, a full turn is 12 frames, 600 ms.
    static constexpr std::chrono::milliseconds frameInterval{50};

    BusySpinner(int side, const QColor &tint, QWidget *parent = nullptr);

    QSize sizeHint() const override { return {m_side, m_side}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    int m_side;
    QColor m_tint;
    int m_angle = 0;
    QTimer *m_timer;
};

} // namespace tavi::screens
