#pragma once

#include <QWidget>

namespace tavi::screens {

// A 1-pixel line in the separator colour across the width it is given.
class Divider : public QWidget {
    Q_OBJECT
public:
    explicit Divider(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace tavi::screens
