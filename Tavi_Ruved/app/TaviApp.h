#pragma once

#include "Tavi_Ruved/OverlayView/OverlayWindowController.h"
#include "Tavi_Ruved/app/AccountServices.h"
#include "Tavi_Ruved/app/AppDelegate.h"
#include "Tavi_Ruved/app/ControllerShortcutsTarget.h"
#include "Tavi_Ruved/app/InstanceMessage.h"
#include "Tavi_Ruved/app/MainWindowScreens.h"
#include "Tavi_Ruved/app/ScreensUpdateManager.h"
#include "Tavi_Ruved/app/SettingsWindowController.h"
#include "Tavi_Ruved/dictation/ActiveTranscription.h"
#include "Tavi_Ruved/dictation/AppController.h"
#include "Tavi_Ruved/dictation/DictationSettings.h"
#include "Tavi_Ruved/dictation/ShortcutCloudSync.h"
#include "Tavi_Ruved/dictation/backend/TaviBackendClient.h"
#include "Tavi_Ruved/dictation/permissions/PermissionCoordinator.h"
#include "Tavi_Ruved/screens/ScreensViewFactory.h"
#include "Tavi_Ruved/services/AudioRecording.h"
#include "Tavi_Ruved/updates/DialogUpdateUserDriver.h"
#include "Tavi_Ruved/updates/FeedUpdater.h"
#include "Tavi_Ruved/updates/UpdateManager.h"
#include "platform/core/AppConfig.h"
#include "platform/core/SettingsStore.h"
#include "platform/desktop/AccessibilityTrust.h"
#include "platform/desktop/GlobalHotKey.h"
#include "platform/desktop/GlobalHotKeyBackend.h"
#include "platform/desktop/LaunchAtLogin.h"
#include "platform/desktop/MicrophoneAccess.h"
#include "platform/desktop/Pasteboard.h"
#include "platform/desktop/PasteboardInserter.h"
#include "platform/desktop/SoundPlayer.h"
#include "platform/desktop/SystemAudioMuter.h"
#include "platform/desktop/WindowShaping.h"
#include "platform/desktop/x11/X11Connection.h"

#include <QNetworkAccessManager>

#include <functional>
#include <memory>

namespace tavi {

// The app's one object graph: the settings, the account side, the updater, the overlay,
// the main window, the dictation controller and the lifecycle around them, over the
// desktop parts it is given. Main thread only; one per process.
class TaviApp {
public:
    using Notice = std::function<void(const QString &message)>;

    // Where the app meets the desktop. The paste reads its terminal list from the
    // settings and the permission prompts speak through the notice, so the parts are
    // made once the settings exist.
    struct Desktop {
        // What the parts below talk to the X server through; null when there is none.
        // Released after them.
        std::unique_ptr<desktop::X11Connection> x11;
        std::unique_ptr<desktop::GlobalHotKeyBackend> hotKeys;
        std::unique_ptr<desktop::Pasteboard> pasteboard;
        std::unique_ptr<desktop::AccessibilityTrust> accessibility;
        std::unique_ptr<desktop::PasteboardInserter> inserter;
        std::unique_ptr<desktop::MicrophoneAccess> microphone;
        std::unique_ptr<desktop::SystemAudioMuter> muter;
        std::unique_ptr<desktop::SoundPlayer> sounds;
        std::unique_ptr<desktop::LaunchAtLogin> loginItem;
        std::unique_ptr<AudioRecording> recorder;
        // Makes the overlay pass clicks through to the windows beneath it.
        std::unique_ptr<desktop::WindowShaping> windowShaping;
    };
    using DesktopMaker = std::function<Desktop(const SettingsStore &settings, const Notice &notice)>;

    // The X server of the session, the sound server, the microphone portal and the
    // user's autostart folder.
    static Desktop systemDesktop(const SettingsStore &settings, const Notice &notice);

    // Every network peer the app talks to.
    struct Peers {
        AccountServices::Peers account;
        config::UrlSetting backend;
        config::UrlSetting updateFeed;
        // Opens a recording's realtime connection; empty: at the configured service endpoints.
        ActiveTranscription::SessionFactory makeRealtimeSession = {};

        static Peers fromConfig();
    };

    struct Options {
        // Empty: the user's own settings file.
        QString settingsFile = {};
        AppDelegate::AlertPresenter alert = AppDelegate::messageBoxAlert();
        AccountServices::Options account = {};
    };

    TaviApp(const DesktopMaker &makeDesktop, Peers peers);
    TaviApp(const DesktopMaker &makeDesktop, Peers peers, Options options);
    ~TaviApp();
    Q_DISABLE_COPY_MOVE(TaviApp)

    // The launch, once the event loop runs: what the app was started with is handled
    // after the launch sequence.
    void launch(const InstanceMessage &startMessage);

    SettingsStore &settings() { return m_settings; }
    const Desktop &desktop() const { return m_desktop; }
    AccountServices &account() { return m_account; }
    AppController &controller() { return m_controller; }
    AppDelegate &delegate() { return m_delegate; }
    OverlayWindowController &overlay() { return m_overlay; }
    SettingsWindowController &mainWindow() { return m_mainWindow; }

private:
    // The Google sign-in keeps its session under the app's keyring policy, in memory
    // when no keyring can be had; set before anything makes the coordinator.
    struct SignInKeychain {
        SignInKeychain();
    };

    AppDelegate::AlertPresenter m_alert;
    Notice m_notice;
    SettingsStore m_settings;
    Desktop m_desktop;
    desktop::GlobalHotKey m_dictationShortcut;
    desktop::GlobalHotKey m_instructionShortcut;
    QNetworkAccessManager m_backendNetwork;
    TaviBackendClient m_backend;
    QNetworkAccessManager m_network;
    SignInKeychain m_signInKeychain;
    AccountServices m_account;
    PermissionCoordinator m_permissions;

    DialogUpdateUserDriver m_updateDialogs;
    FeedUpdater m_updater;
    UpdateManager m_updates;
    ScreensUpdateManager m_updateOffer;

    // What the user chose for dictation, and the two shortcuts kept in step with their
    // cloud document; the screens reach both through the controller.
    DictationSettings m_dictationSettings;
    ShortcutCloudSync m_shortcutSync;

    // Both windows show the controller, which is made after them because it drives
    // them: their views are built on their first show, and only the controller and
    // the delegate below show them, after this object is complete.
    OverlayWindowController m_overlay;
    MainWindowScreens m_windowScreens;
    screens::ScreensViewFactory m_screenFactory;
    SettingsWindowController m_mainWindow;
    AppController m_controller;
    ControllerShortcutsTarget m_shortcutsTarget;
    AppDelegate m_delegate;
};

} // namespace tavi
