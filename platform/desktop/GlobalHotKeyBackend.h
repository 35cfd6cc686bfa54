#pragma once

#include "platform/desktop/HotKeyChord.h"
#include "platform/desktop/HotKeyRegistration.h"

#include <QObject>

#include <memory>

namespace tavi::desktop {

// The desktop's global shortcuts: key chords (grabbed in every lock-key variant, so
// Caps Lock or Num Lock never disable them) and modifier-only chords. Main thread only.
class GlobalHotKeyBackend : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Never null. Registering a chord that is already registered adds a claim to the
    // same grab; each claim gets every press.
    virtual std::unique_ptr<HotKeyRegistration> registerChord(HotKeyChord chord) = 0;
};

} // namespace tavi::desktop
