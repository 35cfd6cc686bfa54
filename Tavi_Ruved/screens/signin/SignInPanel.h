#pragma once

#include <QWidget>

namespace tavi::screens {

// The form side of the sign-in screen: the panel colour with a hairline down its leading edge.
class SignInPanel : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace tavi::screens
