#pragma once

#include <QWidget>

namespace tavi::screens {

// A widget that paints its own surface and then the soft shadows of the widgets inside
// it, before Qt paints those widgets. Graphics effects cannot nest and re-render a whole
// subtree on every caret blink, so shadows are painted here instead. A host paints the
// shadows of every descendant up to the next host inside it.
class SurfaceHost : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;

    // The blurred shape for one shadow, cached by everything that changes its pixels.
    static QImage shadowImage(QSizeF shapeSize, qreal cornerRadius, qreal blur, const QColor &color);
    // How far a shadow of this blur reaches beyond its shape.
    static int shadowMargin(qreal blur);

protected:
    void paintEvent(QPaintEvent *event) override;
    // The host's own surface; nothing by default.
    virtual void paintSurface(QPainter &painter);
    void paintShadows(QPainter &painter);
};

} // namespace tavi::screens
