#pragma once

#include "Tavi_Ruved/services/AudioInputDevice.h"
#include "Tavi_Ruved/screens/SettingsView.h"

#include <QDateTime>
#include <QList>

#include <functional>

namespace tavi {
class SettingsStore;
namespace desktop {
class LaunchAtLogin;
}
} // namespace tavi

namespace tavi::screens {

class AccountActions;
class AccountLogOut;
class RecorderHotKeys;
class ScreensStore;

// Everything the sign-in screen and the section pages take beside what the shell hands
// them. Each referenced object must outlive the main window.
struct ScreenServices {
    ScreensStore &store;
    AccountActions &account;
    // What the settings page's Log Out asks.
    AccountLogOut &logOut;
    RecorderHotKeys &hotKeys;
    desktop::LaunchAtLogin &loginItem;
    // The settings file, where the sign-in screen reads the dictation shortcut.
    const SettingsStore &settings;
    // The capture devices; the settings page calls it each time it comes into view.
    std::function<QList<AudioInputDevice>()> microphones;
    // The desktop's beep when empty.
    std::function<void()> beep;
    // The wall clock when empty.
    std::function<QDateTime()> now;
    // The notes section; its placeholder page when empty.
    SectionBuilder notes;
};

// The main window's sign-in screen and section pages over these services. The store
// hooks are left for the caller to fill.
SettingsView::Builders screenBuilders(const ScreenServices &services);

} // namespace tavi::screens
