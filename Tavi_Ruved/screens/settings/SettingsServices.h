#pragma once

#include "Tavi_Ruved/services/AudioInputDevice.h"

#include <QList>

#include <chrono>
#include <functional>

namespace tavi::desktop {
class LaunchAtLogin;
}

namespace tavi::screens {

class AccountActions;
class RecorderHotKeys;
class ScreensStore;

// What the settings page needs beside the controller; each must outlive the page.
struct SettingsServices {
    static constexpr std::chrono::milliseconds kLogOutWriteWait = std::chrono::seconds(2);

    ScreensStore &store;
    AccountActions &account;
    RecorderHotKeys &hotKeys;
    // Read for the login-item status each time the page comes into view.
    desktop::LaunchAtLogin &loginItem;
    // The capture devices, called each time the page comes into view.
    std::function<QList<AudioInputDevice>()> microphones;
    // The desktop's beep when empty.
    std::function<void()> beep;
    // How many recordings are kept on this computer, which logging out deletes; none when empty.
    std::function<int()> keptRecordings;
    // How long Log Out lets the writes on their way arrive before it asks about the rest.
    std::chrono::milliseconds logOutWriteWait = kLogOutWriteWait;
};

} // namespace tavi::screens
