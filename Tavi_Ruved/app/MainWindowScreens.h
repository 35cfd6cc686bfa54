#pragma once

#include "Tavi_Ruved/app/AppDataNotesStore.h"
#include "Tavi_Ruved/app/AppDataScreensStore.h"
#include "Tavi_Ruved/app/AuthManagerAccount.h"
#include "Tavi_Ruved/services/AudioInputDevice.h"
#include "Tavi_Ruved/screens/SettingsView.h"
#include "Tavi_Ruved/screens/recorder/GlobalHotKeyPair.h"
#include "Tavi_Ruved/screens/settings/AccountLogOut.h"

#include <chrono>
#include <functional>

namespace tavi {

class AccountServices;
class SettingsStore;
namespace desktop {
class GlobalHotKey;
class LaunchAtLogin;
} // namespace desktop

// The screens the main window builds: the sign-in page and every section over the
// account side, the global shortcuts, the login item and the settings file. It holds
// what the screens see of them, so it must outlive every view built from builders(),
// and everything given to it must outlive it.
class MainWindowScreens {
public:
    struct Services {
        AccountServices &account;
        desktop::GlobalHotKey &dictationShortcut;
        desktop::GlobalHotKey &instructionShortcut;
        desktop::LaunchAtLogin &loginItem;
        const SettingsStore &settings;
        // The capture devices the settings page lists; the sound server's when empty.
        std::function<QList<AudioInputDevice>()> microphones;
        // How long Log Out lets the writes on their way arrive before it asks about the rest.
        std::chrono::milliseconds logOutWriteWait = screens::AccountLogOut::kWriteWait;
    };

    explicit MainWindowScreens(Services services);
    Q_DISABLE_COPY_MOVE(MainWindowScreens)

    screens::SettingsView::Builders builders();

private:
    Services m_services;
    AppDataScreensStore m_store;
    AppDataNotesStore m_notes;
    AuthManagerAccount m_account;
    // A log-out the user asked for carries on when its page goes.
    screens::AccountLogOut m_logOut;
    screens::GlobalHotKeyPair m_hotKeys;
};

} // namespace tavi
