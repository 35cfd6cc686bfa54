#include "platform/desktop/x11/ChordRecognizer.h"

namespace tavi::desktop {

ChordRecognizer::ChordRecognizer(quint32 chordMask, quint32 heldMask, Clock clock, std::chrono::milliseconds holdTime)
    : m_chord(chordMask),
      m_last(heldMask),
      m_clock(std::move(clock)),
      m_holdTime(holdTime)
{
}

std::optional<std::chrono::milliseconds> ChordRecognizer::modifiersChanged(quint32 heldMask)
{
    m_deadline.reset();
    const bool cameFromOutsideTheChord = (m_last & ~m_chord) != 0;
    if (heldMask == m_chord && !m_chordDown && !cameFromOutsideTheChord)
        m_deadline = m_clock() + m_holdTime;
    else if ((m_chord & ~heldMask) != 0)
        m_chordDown = false;
    m_last = heldMask;
    return m_deadline;
}

bool ChordRecognizer::poll()
{
    if (!m_deadline || m_clock() < *m_deadline)
        return false;
    m_deadline.reset();
    if (m_last != m_chord)
        return false;
    m_chordDown = true;
    return true;
}

} // namespace tavi::desktop
