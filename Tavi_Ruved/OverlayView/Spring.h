#pragma once

#include <QtGlobal>

namespace tavi {

// A damped spring that moves a value toward its target, described as an animation
// designer does: response (seconds per oscillation, undamped) and damping fraction.
class Spring {
public:
    Spring(qreal response, qreal dampingFraction, qreal value = 0);

    qreal value() const { return m_value; }
    qreal target() const { return m_target; }
    void setTarget(qreal target) { m_target = target; }
    // Jumps to the value, at rest.
    void snap(qreal value);

    // Advances by `seconds`; true while it still moves.
    bool step(qreal seconds);
    bool isSettled() const;

private:
    qreal m_stiffness;
    qreal m_damping;
    qreal m_value;
    qreal m_target;
    qreal m_velocity = 0;
};

} // namespace tavi
