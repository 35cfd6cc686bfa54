#pragma once

#include "platform/desktop/MicrophoneAccess.h"

namespace tavi::desktop {

class FakeMicrophoneAccess : public MicrophoneAccess {
public:
    bool isGranted() const override { return m_granted; }
    void openSettings() override { ++m_openSettingsCount; }

    void setGranted(bool granted) { m_granted = granted; }
    int openSettingsCount() const { return m_openSettingsCount; }

private:
    bool m_granted = true;
    int m_openSettingsCount = 0;
};

} // namespace tavi::desktop
