#pragma once

#include "Tavi_Ruved/OverlayView/ProcessingProgress.h"
#include "Tavi_Ruved/OverlayView/Spring.h"
#include "Tavi_Ruved/dictation/DictationPhase.h"

#include <QElapsedTimer>
#include <QImage>
#include <QList>
#include <QTimer>
#include <QWidget>

#include <chrono>

class QAbstractButton;
class QSvgRenderer;

namespace tavi {

class AppController;
class OverlayCancelButton;

// The small floating display of one dictation: a rounded surface that shows a symbol
// when idle, a live waveform and a cancel button while listening, a status line with
// a growing bar while the text is made, and the outcome in green or amber. It draws
// from the controller's phase, level and bands; its one action is the cancel button.
class OverlayView : public QWidget {
    Q_OBJECT
public:
    // Springs and fades, or every change shown at once (for still pictures).
    enum class Motion { animated, instant };

    static constexpr std::chrono::milliseconds kFrameInterval{16};
    static constexpr int kBarCount = 13;
    static constexpr std::chrono::milliseconds kProgressStepDuration{60};

    explicit OverlayView(AppController &controller, Motion motion = Motion::animated,
                         std::chrono::milliseconds progressTick = ProcessingProgress::kTick, QWidget *parent = nullptr);
    ~OverlayView() override;

    double processingProgress() const { return m_progress.value(); }
    QAbstractButton *cancelButton() const;
    // Width given to the cancel button: 24 while listening, else 0 (animated between).
    qreal buttonSlotWidth() const { return m_slot.value(); }
    bool isAnimating() const { return m_frame.isActive(); }
    // Where the leading content (symbol, waveform, status line, outcome) is laid out.
    QRectF leadingArea() const;

    // The failure line: at most 10 px, shrunk to no less than 72 % with tighter
    // letters, then cut with an ellipsis. The font used and the text shown.
    struct FittedText {
        QFont font;
        QString text;
    };
    static FittedText fitFailureMessage(const QString &message, qreal width);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    enum class Group { idle, recording, processing, result };
    static Group groupOf(const DictationPhase &phase);

    void onPhaseChanged(const DictationPhase &phase);
    void onMeterChanged();
    void onProgressChanged(double value);
    void startAnimating();
    void animate();
    void layoutButton();
    void paintSurface(QPainter &painter, const DictationPhase &phase) const;
    void paintContent(QPainter &painter, const DictationPhase &phase) const;
    void paintSymbolRow(QPainter &painter, QSvgRenderer &symbol, QSizeF symbolSize, const QString &message,
                        bool fitFailure) const;
    void paintProcessingRow(QPainter &painter) const;
    static QImage makeShadow(QSize size);

    AppController &m_controller;
    Motion m_motion;
    ProcessingProgress m_progress;
    DictationPhase m_phase;
    DictationPhase m_previousPhase;
    // 0 when the phase group has just changed, 1 once the new look has fully come in.
    Spring m_transition;
    Spring m_slot;
    QList<Spring> m_bars;
    // The bar as drawn: each step of the progress slides in linearly.
    double m_shownProgress = ProcessingProgress::kStart;
    double m_progressFrom = ProcessingProgress::kStart;
    QElapsedTimer m_progressRamp;
    qreal m_glow = 0;
    qreal m_glowTarget = 0;
    QTimer m_frame;
    QElapsedTimer m_clock;
    QImage m_shadow;
    OverlayCancelButton *m_cancel;
    QSvgRenderer *m_waveform;
    QSvgRenderer *m_sparkles;
    QSvgRenderer *m_checkmark;
    QSvgRenderer *m_warning;
};

} // namespace tavi
