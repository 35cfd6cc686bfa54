#pragma once

#include <QAbstractButton>

namespace tavi::screens {

// The round button that records a new note by voice: a microphone on a faint circle,
// or, while its recording runs, a stop square on red.
class NoteRecordButton : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int side = 30;

    explicit NoteRecordButton(QWidget *parent = nullptr);

    void setRecording(bool recording);
    bool isRecording() const { return m_recording; }
    QString symbol() const;

    QSize sizeHint() const override { return {side, side}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool m_recording = false;
};

} // namespace tavi::screens
