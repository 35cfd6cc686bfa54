/*
 * Fakes microphone permission: the test sets the grant, and openSettings only counts its calls.
 */
#pragma once

#include "platform/desktop/MicrophoneAccess.h"

namespace tavi::desktop {

class FakeMicrophoneAccess : public MicrophoneAccess {
public:
    bool isGranted() const override { return m_granted; }
    void openSettings() override { ++m_openSettingsCount; }
    // A later call replaces the earlier handler.
    void setChangeHandler(ChangeHandler handler) override { m_changed = std::move(handler); }

    // Changes the grant silently; announce() also calls the stored handler, if one was set.
    void setGranted(bool granted) { m_granted = granted; }
    // What a desktop that watches its inputs does when one comes or goes.
    void announce(bool granted)
    {
        m_granted = granted;
        if (m_changed)
            m_changed();
    }
    bool hasChangeHandler() const { return bool(m_changed); }
    int openSettingsCount() const { return m_openSettingsCount; }

private:
    bool m_granted = true;
    int m_openSettingsCount = 0;
    ChangeHandler m_changed;
};

} // namespace tavi::desktop
