#pragma once

#include <QPushButton>

#include <chrono>

class QVariantAnimation;

namespace tavi::screens {

// The filled accent button, compact (inline, padded, at least 34 high) or regular (only
// as large as its text; the screen gives it its frame). Pressing shrinks it to 98.5 % and
// 92 % opacity with a smaller, fainter shadow, easing out over 0.12 s. A disabled button
// draws exactly like an enabled one. A screen whose form is not ready yet may dim its
// button instead: it stays clickable, so that the click can say what is missing.
class PrimaryButton : public QPushButton {
    Q_OBJECT
    Q_PROPERTY(qreal pressProgress READ pressProgress WRITE setPressProgress)
public:
    static constexpr std::chrono::milliseconds pressDuration{120};
    static constexpr qreal pressedScale = 0.985;
    static constexpr qreal pressedOpacity = 0.92;
    static constexpr qreal dimmedOpacity = 0.5;

    PrimaryButton(const QString &text, bool compact, QWidget *parent = nullptr);

    bool isCompact() const { return m_compact; }
    qreal cornerRadius() const { return m_compact ? 9 : 11; }
    // 0 at rest, 1 fully pressed.
    qreal pressProgress() const { return m_progress; }
    void setPressProgress(qreal progress);
    bool isDimmed() const { return m_dimmed; }
    void setDimmed(bool dimmed);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    // Tests switch the press animation off to see each end state at once.
    static void setAnimationsEnabled(bool enabled);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void animateTo(qreal target);
    void updateShadow();

    bool m_compact;
    bool m_dimmed = false;
    qreal m_progress = 0;
    QVariantAnimation *m_animation;
};

} // namespace tavi::screens
