#pragma once

#include <QString>

#include <optional>

namespace tavi::desktop {

// Whether the app starts when the user logs in. The desktop's own registration is the
// only record of it; nothing is kept in the settings.
class LaunchAtLogin {
public:
    struct Error {
        QString message; // shown to the user as it is
    };

    LaunchAtLogin() = default;
    Q_DISABLE_COPY_MOVE(LaunchAtLogin)
    virtual ~LaunchAtLogin() = default;

    // Registered and enabled. A registration the user switched off in the desktop's
    // own session settings counts as not enabled.
    virtual bool isEnabled() const = 0;
    // Registers or unregisters; asking for the state it is already in changes nothing.
    // No value means success.
    virtual std::optional<Error> setEnabled(bool enabled) = 0;
};

} // namespace tavi::desktop
