#pragma once

#include <QAbstractButton>
#include <QColor>

namespace tavi::screens {

// A provider's sign-in button: 42 high across the width offered, its mark 12 in from the
// leading edge and its title centred. Disabled, it is drawn at 55 % opacity.
class ProviderButton : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int buttonHeight = 42;
    static constexpr qreal cornerRadius = 11;

    struct Look {
        QColor fill;
        QColor ink;     // title and mark
        QColor outline; // none when transparent
        QString symbol;
        int symbolPx;
    };

    ProviderButton(const QString &title, Look look, QWidget *parent = nullptr);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Look m_look;
};

} // namespace tavi::screens
