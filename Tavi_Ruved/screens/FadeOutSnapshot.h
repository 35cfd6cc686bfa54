#pragma once

#include <QPixmap>
#include <QWidget>

#include <chrono>

namespace tavi::screens {

// A picture of what a widget showed, laid over it and faded out, so a replaced screen
// eases into the new one instead of cutting. It passes every click through and removes
// itself when done.
class FadeOutSnapshot : public QWidget {
    Q_OBJECT
public:
    FadeOutSnapshot(QWidget *over, QPixmap picture, std::chrono::milliseconds duration);

    qreal opacity() const { return m_opacity; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QPixmap m_picture;
    qreal m_opacity = 1;
};

} // namespace tavi::screens
