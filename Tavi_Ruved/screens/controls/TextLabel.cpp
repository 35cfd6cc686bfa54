/*
 * Shows plain text in a fixed font and colour. The colour is written to WindowText in the active,
 * inactive and disabled groups, so the label looks the same in an inactive window or when
 * disabled. Word wrap is on and text interaction is off.
 */
#include "Tavi_Ruved/screens/controls/TextLabel.h"

namespace tavi::screens {

TextLabel::TextLabel(const QString &text, const QFont &font, const QColor &color, QWidget *parent) : QLabel(parent)
{
    // Plain-text format keeps strings containing markup from being rendered as rich text.
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setFont(font);
    setColor(color);
    setText(text);
    setTextInteractionFlags(Qt::NoTextInteraction);
}

void TextLabel::setColor(const QColor &color)
{
    QPalette p = palette();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        p.setColor(group, QPalette::WindowText, color);
    setPalette(p);
}

} // namespace tavi::screens

#include "moc_TextLabel.cpp"
