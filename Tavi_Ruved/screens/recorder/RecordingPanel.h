#pragma once

#include <QWidget>

class QLabel;

namespace tavi::screens {

class PrimaryButton;
class TextLabel;

// The strip under a recording row: what to do, the refusal in red when there is one, and
// a button that saves the modifier-only chord being held.
class RecordingPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int padding = 10;
    static constexpr qreal cornerRadius = 7;

    explicit RecordingPanel(QWidget *parent = nullptr);

    // No message shows the hint in the secondary colour.
    void setMessage(const std::optional<QString> &message);
    // No chord hides the button.
    void setChordText(const std::optional<QString> &chordText);

    TextLabel *messageLabel() const { return m_message; }
    PrimaryButton *useButton() const { return m_use; }

Q_SIGNALS:
    void useClicked();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    TextLabel *m_message;
    PrimaryButton *m_use;
};

} // namespace tavi::screens
