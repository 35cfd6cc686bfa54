/*
 * Moves a value toward its target with a unit-mass damped spring. step() integrates in fixed 1 ms
 * substeps and snaps onto the target once the distance and the speed both fall under small
 * thresholds.
 */
#include "Tavi_Ruved/OverlayView/Spring.h"

#include <QtMath>

#include <cmath>

namespace tavi {

namespace {
// Fine enough for the stiffest spring here (a response of 65 ms).
constexpr qreal kSubstep = 0.001;
constexpr qreal kRestDistance = 0.0005;
constexpr qreal kRestSpeed = 0.005;
} // namespace

// With unit mass, response 0.42 gives a stiffness of (2π/0.42)² ≈ 223.8, and a damping fraction of
// 0.86 gives a damping of about 25.7.
Spring::Spring(qreal response, qreal dampingFraction, qreal value)
    : m_stiffness(std::pow(2 * M_PI / response, 2)),
      m_damping(4 * M_PI * dampingFraction / response),
      m_value(value),
      m_target(value)
{
}

void Spring::snap(qreal value)
{
    m_value = value;
    m_target = value;
    m_velocity = 0;
}

bool Spring::isSettled() const
{
    return std::abs(m_value - m_target) < kRestDistance && std::abs(m_velocity) < kRestSpeed;
}

bool Spring::step(qreal seconds)
{
    // A NaN or infinite target would make every later value non-finite, so it is reset to 0 first.
    if (!std::isfinite(m_target))
        m_target = 0;
    for (qreal left = seconds; left > 0; left -= kSubstep) {
        const qreal dt = std::min(left, kSubstep);
        const qreal force = -m_stiffness * (m_value - m_target) - m_damping * m_velocity;
        // Velocity is updated before position, so the position step already uses the new speed.
        m_velocity += force * dt;
        m_value += m_velocity * dt;
    }
    if (isSettled()) {
        // Snapping clears the leftover error so that value() equals the target exactly.
        snap(m_target);
        return false;
    }
    return true;
}

} // namespace tavi
