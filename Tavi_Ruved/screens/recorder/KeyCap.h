#pragma once

#include <QColor>
#include <QWidget>

namespace tavi::screens {

// A shortcut's key cap: its text in the rounded face on a rounded, outlined plate, 12
// inside on either side, at least 46 wide and 32 high.
class KeyCap : public QWidget {
    Q_OBJECT
public:
    static constexpr int capHeight = 32;
    static constexpr int minimumCapWidth = 46;
    static constexpr int horizontalPadding = 12;
    static constexpr qreal cornerRadius = 8;

    explicit KeyCap(QWidget *parent = nullptr);

    QString text() const { return m_text; }
    void setText(const QString &text);
    // The recording look: an accent plate and outline instead of the quiet ones.
    void setHighlighted(bool highlighted);
    bool isHighlighted() const { return m_highlighted; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_text;
    bool m_highlighted = false;
};

} // namespace tavi::screens
