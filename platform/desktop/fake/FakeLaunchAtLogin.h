#pragma once

#include "platform/desktop/LaunchAtLogin.h"

#include <QList>

namespace tavi::desktop {

class FakeLaunchAtLogin : public LaunchAtLogin {
public:
    bool isEnabled() const override { return m_enabled; }

    std::optional<Error> setEnabled(bool enabled) override
    {
        m_requests.append(enabled);
        if (enabled == m_enabled)
            return std::nullopt;
        if (!m_refusal.isEmpty())
            return Error{m_refusal};
        m_enabled = enabled;
        ++m_changeCount;
        return std::nullopt;
    }

    // The state as the desktop has it, set without counting as a change.
    void setCurrentlyEnabled(bool enabled) { m_enabled = enabled; }
    // Every change from now on fails with this message; empty accepts changes again.
    void refuseWith(const QString &message) { m_refusal = message; }

    // Every setEnabled() argument, in order.
    QList<bool> requests() const { return m_requests; }
    // Registrations and unregistrations actually made.
    int changeCount() const { return m_changeCount; }

private:
    bool m_enabled = false;
    QString m_refusal;
    QList<bool> m_requests;
    int m_changeCount = 0;
};

} // namespace tavi::desktop
