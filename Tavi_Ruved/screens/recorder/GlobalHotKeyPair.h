#pragma once

#include "Tavi_Ruved/screens/recorder/RecorderHotKeys.h"

namespace tavi::desktop {
class GlobalHotKey;
}

namespace tavi::screens {

// The process's two global shortcuts (hot-key ids 1 and 2); both must outlive it.
class GlobalHotKeyPair : public RecorderHotKeys {
public:
    GlobalHotKeyPair(desktop::GlobalHotKey &dictation, desktop::GlobalHotKey &instruction);

    void unregisterBoth() override;
    void registerBoth(HotKeyChoice dictation, HotKeyChoice instruction) override;

private:
    desktop::GlobalHotKey &m_dictation;
    desktop::GlobalHotKey &m_instruction;
};

} // namespace tavi::screens
