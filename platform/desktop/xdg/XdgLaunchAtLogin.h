#pragma once

#include "platform/desktop/LaunchAtLogin.h"

#include <QString>

namespace tavi::desktop {

// Launch at login through the XDG autostart directory: a desktop entry named after the
// app id. An entry the user switched off in the desktop's own session settings
// (Hidden=true, or GNOME's X-GNOME-Autostart-enabled=false) counts as not enabled, and
// enabling then writes a fresh one.
class XdgLaunchAtLogin : public LaunchAtLogin {
public:
    // $XDG_CONFIG_HOME/autostart
    static QString defaultAutostartDirectory();

    // An empty `appId` or `executable` means tavi::config::appId() and this program.
    explicit XdgLaunchAtLogin(QString autostartDirectory = defaultAutostartDirectory(), QString appId = {},
                              QString executable = {});

    bool isEnabled() const override;
    std::optional<Error> setEnabled(bool enabled) override;

    QString entryPath() const;

private:
    QString m_directory;
    QString m_appId;
    QString m_executable;
};

} // namespace tavi::desktop
