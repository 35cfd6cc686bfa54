#pragma once

#include "Tavi_Ruved/dictation/DictationPhase.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <optional>

namespace tavi {

// The processing bar's fill. It follows the phase on a fixed clock, not the work: it
// starts again at 0.035 when transcribing begins and creeps toward a cap for each
// phase (0.55 transcribing, 0.92 cleaning, 0.99 inserting), in steps of 0.03 below
// 0.9 and 0.0025 above. Any phase change stops the old run at once.
class ProcessingProgress : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kTick{60};
    static constexpr double kStart = 0.035;

    explicit ProcessingProgress(std::chrono::milliseconds tick = kTick, QObject *parent = nullptr);

    double value() const { return m_value; }
    bool isRunning() const { return m_timer.isActive(); }

    // What the run does when the phase becomes `phase`.
    void phaseChanged(const DictationPhase &phase);

    // The cap of a processing phase; nothing for the others.
    static std::optional<double> cap(const DictationPhase &phase);
    static double nextValue(double value, double cap);

Q_SIGNALS:
    void valueChanged(double value);

private:
    void tick();

    QTimer m_timer;
    double m_value = kStart;
    double m_cap = 0;
};

} // namespace tavi
