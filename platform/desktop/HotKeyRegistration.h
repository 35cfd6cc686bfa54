#pragma once

#include "platform/desktop/HotKeyChord.h"

#include <QObject>

namespace tavi::desktop {

// One live claim on a global shortcut. Destroying it gives the claim up; the desktop's
// grab goes away with the last claim on the same chord, so two owners of one chord
// never pull it from under each other. A handle may outlive its backend: it then
// simply stays quiet.
class HotKeyRegistration : public QObject {
    Q_OBJECT
public:
    explicit HotKeyRegistration(HotKeyChord chord, QObject *parent = nullptr) : QObject(parent), m_chord(chord) {}

    HotKeyChord chord() const { return m_chord; }

    // False while the desktop refuses the chord (another program holds it, or no
    // backend can watch it); a refused chord never reports a press. Some desktops
    // answer later, hence activeChanged().
    virtual bool isActive() const = 0;

Q_SIGNALS:
    // Once per press of the chord, from the event loop, never from inside the call that
    // registered or released it. Modifier-only chords report after the backend's
    // hold rule is satisfied. There is no release report.
    void pressed();
    void activeChanged(bool active);

private:
    HotKeyChord m_chord;
};

} // namespace tavi::desktop
