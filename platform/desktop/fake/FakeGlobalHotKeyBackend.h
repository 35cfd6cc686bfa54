#pragma once

#include "platform/desktop/GlobalHotKeyBackend.h"

#include <QList>
#include <QSet>
#include <QStringList>

namespace tavi::desktop {

class FakeHotKeyRegistration;

// Shortcuts without a desktop: a test plays the user's presses and sees which chords
// are claimed. Presses are reported at once, inside press().
class FakeGlobalHotKeyBackend : public GlobalHotKeyBackend {
    Q_OBJECT
public:
    using GlobalHotKeyBackend::GlobalHotKeyBackend;
    ~FakeGlobalHotKeyBackend() override;

    std::unique_ptr<HotKeyRegistration> registerChord(HotKeyChord chord) override;

    // The user presses the chord. Answers how many claims reported it.
    int press(HotKeyChord chord);

    // Claims on the chord alive now: the reference count of its grab.
    int claimCount(HotKeyChord chord) const;
    int totalClaimCount() const { return int(m_claims.size()); }
    // Every registerChord() call so far, including released ones.
    int registrationCount() const { return m_registrationCount; }
    // The desktop's grabs in order: "grab" when a chord's first claim came, "ungrab"
    // when its last went, each followed by the chord's stored text ("49:768").
    QStringList grabLog() const { return m_grabLog; }

    // Another program holds the chord: its claims, current and future, are inactive and
    // hear no presses until it is given back.
    void setRefused(HotKeyChord chord, bool refused);
    bool isRefused(HotKeyChord chord) const { return m_refused.contains(chord); }

private:
    friend class FakeHotKeyRegistration;

    QList<FakeHotKeyRegistration *> m_claims;
    QSet<HotKeyChord> m_refused;
    int m_registrationCount = 0;
    QStringList m_grabLog;
};

} // namespace tavi::desktop
