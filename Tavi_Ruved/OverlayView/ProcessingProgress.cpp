/*
 * Advances the processing fill on a precise timer toward a cap set by the current phase.
 * phaseChanged stops the run and resets the value to the start only when transcribing begins. It
 * restarts the timer only below the cap; each tick takes one step and stops the timer on reaching
 * the cap.
 */
#include "Tavi_Ruved/OverlayView/ProcessingProgress.h"

namespace tavi {

ProcessingProgress::ProcessingProgress(std::chrono::milliseconds tick, QObject *parent) : QObject(parent)
{
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(tick);
    connect(&m_timer, &QTimer::timeout, this, &ProcessingProgress::tick);
}

std::optional<double> ProcessingProgress::cap(const DictationPhase &phase)
{
    switch (phase.kind()) {
    case DictationPhase::Kind::transcribing: return 0.55;
    case DictationPhase::Kind::cleaning: return 0.92;
    case DictationPhase::Kind::inserting: return 0.99;
    default: return std::nullopt;
    }
}

double ProcessingProgress::nextValue(double value, double cap)
{
    // From 0.89, one step gives 0.92, which a cleaning cap holds; from 0.92 on, each step is
    // 0.0025.
    const double step = value < 0.9 ? 0.03 : 0.0025;
    return std::min(value + step, cap);
}

void ProcessingProgress::phaseChanged(const DictationPhase &phase)
{
    m_timer.stop();
    const std::optional<double> phaseCap = cap(phase);
    if (!phaseCap)
        return;
    if (phase.kind() == DictationPhase::Kind::transcribing && m_value != kStart) {
        m_value = kStart;
        Q_EMIT valueChanged(m_value);
    }
    m_cap = *phaseCap;
    if (m_value < m_cap)
        m_timer.start();
}

void ProcessingProgress::tick()
{
    if (m_value >= m_cap) {
        m_timer.stop();
        return;
    }
    m_value = nextValue(m_value, m_cap);
    Q_EMIT valueChanged(m_value);
    if (m_value >= m_cap)
        m_timer.stop();
}

} // namespace tavi

#include "moc_ProcessingProgress.cpp"
