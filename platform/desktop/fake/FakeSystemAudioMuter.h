#pragma once

#include "platform/desktop/SystemAudioMuter.h"

#include <QStringList>

namespace tavi::desktop {

// Records every call by name ("mute", "restore", "repairLeftoverMute"), also those that
// change nothing, so a test sees exactly what the caller asked for.
class FakeSystemAudioMuter : public SystemAudioMuter {
public:
    void mute() override
    {
        m_calls.append(QStringLiteral("mute"));
        m_muted = true;
    }
    void restore() override
    {
        m_calls.append(QStringLiteral("restore"));
        m_muted = false;
    }
    void repairLeftoverMute() override { m_calls.append(QStringLiteral("repairLeftoverMute")); }

    QStringList calls() const { return m_calls; }
    bool isMuted() const { return m_muted; }

private:
    QStringList m_calls;
    bool m_muted = false;
};

} // namespace tavi::desktop
