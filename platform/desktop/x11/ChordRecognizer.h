#pragma once

#include <QtGlobal>

#include <chrono>
#include <functional>
#include <optional>

namespace tavi::desktop {

// When a modifier-only chord counts as pressed: once its modifiers have been held,
// exactly and alone, for the hold time. Pressing the chord on the way to a longer
// combination does not count, nor does coming back down to it from one; it counts
// again only after one of its modifiers was let go. Other keys typed meanwhile do not
// matter. Pure: the caller reports modifier changes and asks poll() at the deadline.
class ChordRecognizer {
public:
    static constexpr std::chrono::milliseconds defaultHoldTime{120};
    using Clock = std::function<std::chrono::milliseconds()>;

    // `chordMask` and `heldMask` are Carbon modifier masks; `heldMask` is what is held
    // already, so a chord held while registering does not fire until pressed anew.
    ChordRecognizer(quint32 chordMask, quint32 heldMask, Clock clock,
                    std::chrono::milliseconds holdTime = defaultHoldTime);

    // The held modifiers changed. Answers the time at which poll() should be called,
    // when a press is now pending.
    std::optional<std::chrono::milliseconds> modifiersChanged(quint32 heldMask);

    // True exactly once for a pending press whose hold time has passed.
    bool poll();

    std::optional<std::chrono::milliseconds> deadline() const { return m_deadline; }
    bool isChordDown() const { return m_chordDown; }

private:
    quint32 m_chord;
    quint32 m_last;
    Clock m_clock;
    std::chrono::milliseconds m_holdTime;
    std::optional<std::chrono::milliseconds> m_deadline;
    bool m_chordDown = false;
};

} // namespace tavi::desktop
