#pragma once

#include "Tavi_Ruved/screens/controls/Icon.h"

#include <QAbstractButton>

namespace tavi::screens {

// A borderless button that is only its symbol, like the trash button of a list row.
class GlyphButton : public QAbstractButton {
    Q_OBJECT
public:
    GlyphButton(const QString &symbol, int glyphFontPx, const QColor &tint, QWidget *parent = nullptr);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_symbol;
    int m_glyphPx;
    QColor m_tint;
};

} // namespace tavi::screens
