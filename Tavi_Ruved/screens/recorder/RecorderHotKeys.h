#pragma once

#include "Tavi_Ruved/dictation/HotKeyChoice.h"

namespace tavi::screens {

// The two global shortcuts as a recorder row switches them: both off while it listens,
// so pressing the current shortcut does not start a dictation, and both back on after.
class RecorderHotKeys {
public:
    RecorderHotKeys() = default;
    Q_DISABLE_COPY_MOVE(RecorderHotKeys)
    virtual ~RecorderHotKeys() = default;

    // The dictation shortcut first, then the Speak Instructions one.
    virtual void unregisterBoth() = 0;
    virtual void registerBoth(HotKeyChoice dictation, HotKeyChoice instruction) = 0;
};

} // namespace tavi::screens
