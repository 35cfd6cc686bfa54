/*
 * Builds and wires the app's whole object graph. systemDesktop assembles the X11, PulseAudio, Qt
 * sound and XDG implementations of the desktop parts. The constructor makes every member in
 * declaration order, handing later members references to earlier ones. launch runs once the event
 * loop is up: it starts the delegate, gives the main window the tray menu when no tray icon
 * exists, and opens any URLs the app was started with.
 */
#include "Tavi_Ruved/app/TaviApp.h"

#include "KVSOdavu/KeychainWrapper.h"
#include "Tavi_Ruved/OverlayView/OverlayView.h"
#include "Tavi_Ruved/account/SignInKeychainBackend.h"
#include "Tavi_Ruved/app/StatusBarController.h"
#include "Tavi_Ruved/dictation/audio/AudioRecorder.h"
#include "Tavi_Ruved/resources/InteractionSounds.h"
#include "platform/core/BuildConfig.h"
#include "platform/desktop/pulse/PulseAudioMuter.h"
#include "platform/desktop/pulse/PulseMicrophoneList.h"
#include "platform/desktop/qt/QtSoundPlayer.h"
#include "platform/desktop/x11/X11AccessibilityTrust.h"
#include "platform/desktop/x11/X11GlobalHotKeyBackend.h"
#include "platform/desktop/x11/X11Pasteboard.h"
#include "platform/desktop/x11/X11PasteboardInserter.h"
#include "platform/desktop/x11/X11WindowShaping.h"
#include "platform/desktop/xdg/XdgLaunchAtLogin.h"
#include "platform/desktop/xdg/XdgMicrophoneAccess.h"

#include <QCoreApplication>

namespace tavi {

TaviApp::Desktop TaviApp::systemDesktop(const SettingsStore &settings, const Notice &notice)
{
    Desktop parts;
    // This may yield null. Each X11 part below gets only the raw pointer, so ownership stays in
    // x11, which is the first field and so is destroyed last.
    parts.x11 = desktop::X11Connection::open();
    parts.hotKeys = std::make_unique<desktop::X11GlobalHotKeyBackend>(parts.x11.get());
    // The pasteboard and accessibility trust stay in locals until the inserter has taken
    // references to them. Moving a unique_ptr into parts afterwards keeps each object at the same
    // address, so those references stay valid.
    auto pasteboard = std::make_unique<desktop::X11Pasteboard>();
    auto accessibility = std::make_unique<desktop::X11AccessibilityTrust>(parts.x11.get(), notice);
    parts.inserter =
        std::make_unique<desktop::X11PasteboardInserter>(*pasteboard, *accessibility, parts.x11.get(), &settings);
    parts.pasteboard = std::move(pasteboard);
    parts.accessibility = std::move(accessibility);
    parts.microphone = std::make_unique<desktop::XdgMicrophoneAccess>(notice);
    parts.muter = std::make_unique<desktop::PulseAudioMuter>();
    parts.sounds = std::make_unique<desktop::QtSoundPlayer>(interactionSoundUrls());
    parts.loginItem = std::make_unique<desktop::XdgLaunchAtLogin>();
    parts.recorder = std::make_unique<AudioRecorder>(std::make_shared<desktop::PulseMicrophoneList>());
    parts.windowShaping = std::make_unique<desktop::X11WindowShaping>();
    return parts;
}

TaviApp::Peers TaviApp::Peers::fromConfig()
{
    // The brace order follows the Peers fields: account, backend, update feed. makeRealtimeSession
    // stays empty, so recordings use the configured service endpoints.
    return {AccountServices::Peers::fromConfig(), config::url(config::Setting::BackendUrl),
            config::url(config::Setting::UpdateFeedUrl)};
}

TaviApp::SignInKeychain::SignInKeychain()
{
    // This replaces the process-wide default keychain backend. m_signInKeychain is declared just
    // before m_account, so this runs before AccountServices is constructed.
    KeychainWrapper::setDefaultBackend(std::make_shared<SignInKeychainBackend>());
}

TaviApp::TaviApp(const DesktopMaker &makeDesktop, Peers peers) : TaviApp(makeDesktop, std::move(peers), Options())
{
}

// Members are built in their declaration order, not in this list's order: the alert before the
// notice that copies it, the settings before the desktop maker that reads them, and the network
// managers before the clients given their addresses. The two hot keys share one backend and are
// told apart by the ids 1 and 2.
TaviApp::TaviApp(const DesktopMaker &makeDesktop, Peers peers, Options options)
    : m_alert(std::move(options.alert)),
      m_notice([alert = m_alert](const QString &message) { alert(message, QString()); }),
      m_settings(options.settingsFile.isEmpty() ? SettingsStore::defaultPath() : options.settingsFile),
      m_desktop(makeDesktop(m_settings, m_notice)),
      m_dictationShortcut(*m_desktop.hotKeys, 1),
      m_instructionShortcut(*m_desktop.hotKeys, 2),
      m_backend(std::move(peers.backend), &m_backendNetwork),
      m_account(std::move(peers.account), &m_network, std::move(options.account)),
      m_permissions(*m_desktop.microphone, *m_desktop.accessibility),
      m_updater({std::move(peers.updateFeed), QString::fromLatin1(build::version)}, m_updateDialogs, &m_network),
      m_updates(m_updater),
      m_updateOffer(m_updates),
      m_dictationSettings(m_settings),
      m_shortcutSync({.settings = m_dictationSettings,
                      .auth = m_account.auth(),
                      .firestore = m_account.firestore(),
                      .dictationShortcut = m_dictationShortcut,
                      .instructionShortcut = m_instructionShortcut},
                     kShortcutPushDelay),
      m_overlay(*m_desktop.windowShaping, [this] { return new OverlayView(m_controller); }),
      m_windowScreens({m_account, m_dictationShortcut, m_instructionShortcut, *m_desktop.loginItem, m_settings, {}}),
      m_screenFactory(&m_updateOffer, m_windowScreens.builders()),
      m_mainWindow([this](QWidget *window) {
          // This captures this, so m_controller, m_account and m_permissions are reached only when
          // the window asks for its view, by which time all of them are built.
          return m_screenFactory.createSettingsView(m_controller, m_account.auth(), m_permissions, window);
      }),
      m_controller({.settings = m_dictationSettings,
                    .shortcuts = m_shortcutSync,
                    .auth = m_account.auth(),
                    .store = m_account.store(),
                    .recorder = *m_desktop.recorder,
                    .dictationShortcut = m_dictationShortcut,
                    .instructionShortcut = m_instructionShortcut,
                    .sounds = *m_desktop.sounds,
                    .muter = *m_desktop.muter,
                    .loginItem = *m_desktop.loginItem,
                    .pasteboard = *m_desktop.pasteboard,
                    .overlay = m_overlay,
                    .mainWindow = m_mainWindow,
                    .backend = m_backend,
                    .inserter = *m_desktop.inserter,
                    .pasteTrust = *m_desktop.accessibility,
                    .makeRealtimeSession = std::move(peers.makeRealtimeSession)}),
      m_shortcutsTarget(m_controller, m_account.auth()),
      m_delegate({.controller = m_controller,
                  .auth = m_account.auth(),
                  .muter = *m_desktop.muter,
                  .dictationShortcut = m_dictationShortcut,
                  .instructionShortcut = m_instructionShortcut,
                  .mainWindow = m_mainWindow,
                  .updates = m_updates,
                  .makeStatusBar =
                      [this] {
                          // Made when the delegate calls makeStatusBar. Its Quit entry calls
                          // QCoreApplication::quit, which leaves the event loop and emits
                          // aboutToQuit, reaching the two connections below.
                          return std::make_unique<StatusBarController>(
                              StatusBarController::Dependencies{.controller = m_controller,
                                                                .mainWindow = m_mainWindow,
                                                                .accessibility = *m_desktop.accessibility,
                                                                .permissions = m_permissions,
                                                                .updates = m_updates,
                                                                .quit = &QCoreApplication::quit});
                      },
                  .alert = m_alert,
                  .finishPendingWrites = [this] { m_account.store().finishPendingWrites(); }})
{
    AuthManager &auth = m_account.auth();
    // The lambda copies the notice, and using auth as the context object ends the connection
    // together with auth.
    QObject::connect(&auth, &AuthManager::sessionNotRemembered, &auth,
                     [notice = m_notice] { notice(AuthManager::notRememberedText); });
    // Before the delegate's teardown: the exit's keychain wait then covers the deletes.
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, &auth,
                     [&auth] { auth.finishSignOutAtQuit(); });
    // Qt calls the slots of one signal in the order they were connected, so this runs after
    // finishSignOutAtQuit.
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, &m_delegate,
                     &AppDelegate::applicationWillTerminate);
}

// Members are destroyed in reverse declaration order: the delegate first, the alert last.
TaviApp::~TaviApp() = default;

void TaviApp::launch(const InstanceMessage &startMessage)
{
    m_delegate.applicationDidFinishLaunching();
    // A status bar with no tray icon, as when the tray is unavailable, leaves its menu reachable
    // only through the main window's fallback bar.
    if (StatusBarController *statusBar = m_delegate.statusBar(); statusBar && !statusBar->trayIcon())
        m_mainWindow.setTrayFallback(statusBar->menu());
    // Only a start message that carries URLs is acted on here; other kinds are not handled at this
    // point.
    if (startMessage.kind == InstanceMessage::Kind::openURLs)
        m_delegate.openURLs(startMessage.urls);
}

} // namespace tavi
