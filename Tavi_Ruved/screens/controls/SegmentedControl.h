#pragma once

#include <QStringList>
#include <QWidget>

namespace tavi::screens {

// A row of mutually exclusive segments; the chosen one is filled with the picker tint.
// `activated` is sent only for the user's choice, never for setCurrentIndex.
class SegmentedControl : public QWidget {
    Q_OBJECT
public:
    static constexpr int controlHeight = 28;

    explicit SegmentedControl(const QStringList &segments, QWidget *parent = nullptr);

    int currentIndex() const { return m_current; }
    void setCurrentIndex(int index);
    QStringList segments() const { return m_segments; }
    QRect segmentRect(int index) const;

    QSize sizeHint() const override;

Q_SIGNALS:
    void activated(int index);

protected:
    void paintEvent(QPaintEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    // Only focus that came from the keyboard is drawn; a window that was just activated
    // hands focus to its first control without the user asking.
    bool m_keyboardFocus = false;
    void choose(int index);

    QStringList m_segments;
    int m_current = 0;
};

} // namespace tavi::screens
