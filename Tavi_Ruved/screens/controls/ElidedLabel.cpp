/*
 * Draws one line of text in a fixed colour, cut at the right with an ellipsis so that it fits the
 * width the layout gives. The width is left to the layout, and the height is one font line.
 */
#include "Tavi_Ruved/screens/controls/ElidedLabel.h"

#include <QPainter>

namespace tavi::screens {

ElidedLabel::ElidedLabel(const QString &text, const QFont &font, const QColor &color, QWidget *parent)
    : QWidget(parent),
      m_text(text),
      m_color(color)
{
    setFont(font);
    // An Ignored width lets the layout make the label narrower than its text, which is what brings
    // in the ellipsis.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

void ElidedLabel::setText(const QString &text)
{
    m_text = text;
    updateGeometry();
    update();
}

QString ElidedLabel::shownText() const
{
    return fontMetrics().elidedText(m_text, Qt::ElideRight, width());
}

QSize ElidedLabel::sizeHint() const
{
    return {fontMetrics().horizontalAdvance(m_text), fontMetrics().height()};
}

// A zero minimum width lets the label shrink to nothing; sizeHint still asks for the full text.
QSize ElidedLabel::minimumSizeHint() const
{
    return {0, fontMetrics().height()};
}

void ElidedLabel::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setPen(m_color);
    p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shownText());
}

} // namespace tavi::screens

#include "moc_ElidedLabel.cpp"
