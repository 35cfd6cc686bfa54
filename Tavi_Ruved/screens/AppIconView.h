#pragma once

#include <QWidget>

namespace tavi::screens {

// The running application's icon in a rounded square. Until the app has an icon of its
// own, a violet tile with a microphone stands in for it.
class AppIconView : public QWidget {
    Q_OBJECT
public:
    AppIconView(int side, qreal cornerRadius, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    qreal m_radius;
};

} // namespace tavi::screens
