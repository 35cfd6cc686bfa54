#pragma once

#include "Tavi_Ruved/services/AudioInputDevice.h"

#include <QList>

#include <functional>

namespace tavi::desktop {
class LaunchAtLogin;
}

namespace tavi::screens {

class AccountActions;
class AccountLogOut;
class RecorderHotKeys;
class ScreensStore;

// What the settings page needs beside the controller; each must outlive the page.
struct SettingsServices {
    ScreensStore &store;
    AccountActions &account;
    // Log Out's wait and question, which carry on when the page goes.
    AccountLogOut &logOut;
    RecorderHotKeys &hotKeys;
    // Read for the login-item status each time the page comes into view.
    desktop::LaunchAtLogin &loginItem;
    // The capture devices, called each time the page comes into view.
    std::function<QList<AudioInputDevice>()> microphones;
    // The desktop's beep when empty.
    std::function<void()> beep;
    // How many recordings are kept on this computer, which logging out deletes; none when empty.
    std::function<int()> keptRecordings;
};

} // namespace tavi::screens
