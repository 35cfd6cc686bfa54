#pragma once

#include <QWidget>

class QLabel;

namespace tavi::screens {

// A caption over an input field, the field in a rounded, lightly filled frame that is
// 42 high whatever the field's font.
class LabeledInput : public QWidget {
    Q_OBJECT
public:
    static constexpr int fieldHeight = 42;

    // Takes the field over; a line edit loses its own frame and background.
    LabeledInput(const QString &title, QWidget *field, QWidget *parent = nullptr);

    QLabel *titleLabel() const { return m_title; }
    QWidget *field() const { return m_field; }
    // The rounded frame around the field.
    QWidget *fieldFrame() const { return m_frame; }

private:
    QLabel *m_title;
    QWidget *m_field;
    QWidget *m_frame;
};

} // namespace tavi::screens
