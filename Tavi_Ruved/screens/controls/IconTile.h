#pragma once

#include "Tavi_Ruved/screens/controls/Icon.h"

#include <QWidget>

#include <optional>

namespace tavi::screens {

// A symbol centred on a square of accent-tinted rounded fill. The glyph and the fill
// take one colour (accent unless told otherwise); an unknown symbol leaves the tile empty.
class IconTile : public QWidget {
    Q_OBJECT
public:
    IconTile(const QString &symbol, int glyphFontPx, int side, qreal fillAlpha, qreal radius,
             QWidget *parent = nullptr);

    void setSymbol(const QString &symbol);
    // The glyph's colour and the fill's colour (at the tile's fill opacity).
    void setTint(const QColor &tint);
    // A tile whose fill is its own colour, not the glyph's (the sidebar's clear tile).
    void setFill(const QColor &fill);
    QString symbol() const { return m_symbol; }

    QSize sizeHint() const override { return {m_side, m_side}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_symbol;
    int m_glyphPx;
    int m_side;
    qreal m_fillAlpha;
    qreal m_radius;
    QColor m_tint;
    std::optional<QColor> m_fill;
};

} // namespace tavi::screens
