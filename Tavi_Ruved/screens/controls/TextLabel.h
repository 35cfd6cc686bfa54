#pragma once

#include <QColor>
#include <QLabel>

namespace tavi::screens {

// Plain text in one of the screens' fonts and colours. Texts wrap; none is cut short.
class TextLabel : public QLabel {
    Q_OBJECT
public:
    TextLabel(const QString &text, const QFont &font, const QColor &color, QWidget *parent = nullptr);

    void setColor(const QColor &color);
};

} // namespace tavi::screens
