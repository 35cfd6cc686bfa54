// The composition root: builds the one instance of each real part and runs the app.

#include "Tavi_Ruved/OverlayView/OverlayView.h"
#include "Tavi_Ruved/OverlayView/OverlayWindowController.h"
#include "Tavi_Ruved/app/AccountServices.h"
#include "Tavi_Ruved/app/AppDelegate.h"
#include "Tavi_Ruved/app/ControllerShortcutsTarget.h"
#include "Tavi_Ruved/app/ExitFlush.h"
#include "Tavi_Ruved/app/InstanceMessage.h"
#include "Tavi_Ruved/app/MainWindowScreens.h"
#include "Tavi_Ruved/app/ScreensUpdateManager.h"
#include "Tavi_Ruved/app/SettingsWindowController.h"
#include "Tavi_Ruved/app/SingleInstance.h"
#include "Tavi_Ruved/app/StatusBarController.h"
#include "Tavi_Ruved/app/UnixSignalWatcher.h"
#include "Tavi_Ruved/dictation/AppController.h"
#include "Tavi_Ruved/dictation/audio/AudioRecorder.h"
#include "Tavi_Ruved/dictation/backend/TaviBackendClient.h"
#include "Tavi_Ruved/dictation/permissions/PermissionCoordinator.h"
#include "Tavi_Ruved/resources/InteractionSounds.h"
#include "Tavi_Ruved/screens/ScreensViewFactory.h"
#include "Tavi_Ruved/screens/controls/AppLook.h"
#include "Tavi_Ruved/updates/DialogUpdateUserDriver.h"
#include "Tavi_Ruved/updates/FeedUpdater.h"
#include "Tavi_Ruved/updates/UpdateManager.h"
#include "platform/core/AppConfig.h"
#include "platform/core/BuildConfig.h"
#include "platform/core/SettingsStore.h"
#include "KVSOdavu/KeychainWrapper.h"
#include "Tavi_Ruved/account/SignInKeychainBackend.h"
#include "platform/desktop/GlobalHotKey.h"
#include "platform/desktop/pulse/PulseAudioMuter.h"
#include "platform/desktop/pulse/PulseMicrophoneList.h"
#include "platform/desktop/qt/QtSoundPlayer.h"
#include "platform/desktop/x11/X11AccessibilityTrust.h"
#include "platform/desktop/x11/X11Connection.h"
#include "platform/desktop/x11/X11GlobalHotKeyBackend.h"
#include "platform/desktop/x11/X11Pasteboard.h"
#include "platform/desktop/x11/X11PasteboardInserter.h"
#include "platform/desktop/x11/X11WindowShaping.h"
#include "platform/desktop/xdg/XdgLaunchAtLogin.h"
#include "platform/desktop/xdg/XdgMicrophoneAccess.h"

#include <QApplication>
#include <QIcon>
#include <QNetworkAccessManager>
#include <QTimer>

using namespace Qt::StringLiterals;
using namespace tavi;

namespace {

QStringList argumentsOf(int argc, char *argv[])
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    return arguments;
}

} // namespace

int main(int argc, char *argv[])
{
    // A second start hands its URL (or a reopen, or --quit) to the running app and
    // leaves, before it costs a display connection.
    const InstanceMessage startMessage = InstanceMessage::fromArguments(argumentsOf(argc, argv));
    const QString channelName = SingleInstance::defaultServerName();
    if (SingleInstance::handOff(channelName, startMessage))
        return 0;
    if (startMessage.kind == InstanceMessage::Kind::quit)
        return 0;

    QApplication app(argc, argv);
    QApplication::setOrganizationName(u"TaviVoviz"_s);
    QApplication::setApplicationName(u"Tavi Voviz"_s);
    QApplication::setApplicationVersion(QString::fromLatin1(build::version));
    QApplication::setDesktopFileName(config::appId());
    QApplication::setWindowIcon(QIcon(u":/icons/tray-waveform.svg"_s));
    // The app lives in the tray: closing its window must not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    screens::applyAppLook();

    const auto quit = [] { QCoreApplication::quit(); };
    // Caught from here to the very end: a logout's SIGTERM or a Ctrl+C quits through
    // the teardown below (muted sound back, pending keyring writes and the muted-streams
    // record written), and a second one cannot cut that short.
    UnixSignalWatcher signalWatcher;
    QObject::connect(&signalWatcher, &UnixSignalWatcher::terminationRequested, &app, quit);

    SingleInstance instance(channelName);
    if (!instance.listen() && SingleInstance::handOff(channelName, startMessage))
        return 0;

    const AppDelegate::AlertPresenter alert = AppDelegate::messageBoxAlert();
    const auto notice = [alert](const QString &message) { alert(message, QString()); };

    SettingsStore settings;
    std::unique_ptr<desktop::X11Connection> x11 = desktop::X11Connection::open();
    desktop::X11GlobalHotKeyBackend hotKeys(x11.get());
    desktop::GlobalHotKey dictationShortcut(hotKeys, 1);
    desktop::GlobalHotKey instructionShortcut(hotKeys, 2);
    desktop::X11Pasteboard pasteboard;
    desktop::X11AccessibilityTrust accessibility(x11.get(), notice);
    desktop::X11PasteboardInserter inserter(pasteboard, accessibility, x11.get(), &settings);
    desktop::XdgMicrophoneAccess microphone(notice);
    desktop::PulseAudioMuter muter;
    desktop::QtSoundPlayer sounds(interactionSoundUrls());
    desktop::XdgLaunchAtLogin loginItem;
    AudioRecorder recorder(std::make_shared<desktop::PulseMicrophoneList>());
    TaviBackendClient backend;
    QNetworkAccessManager network;
    // The Google sign-in keeps its session under the app's keyring policy, in memory
    // when no keyring can be had; set before anything makes the coordinator.
    KeychainWrapper::setDefaultBackend(std::make_shared<SignInKeychainBackend>());
    AccountServices account(AccountServices::Peers::fromConfig(), &network);
    AuthManager &auth = account.auth();
    QObject::connect(&auth, &AuthManager::sessionNotRemembered, &auth,
                     [notice] { notice(AuthManager::notRememberedText); });
    PermissionCoordinator permissions(microphone, accessibility);

    DialogUpdateUserDriver updateDialogs;
    FeedUpdater updater({config::url(config::Setting::UpdateFeedUrl), QString::fromLatin1(build::version)},
                        updateDialogs, &network);
    UpdateManager updates(updater);
    ScreensUpdateManager updateOffer(updates);

    AppController *controllerRef = nullptr;
    desktop::X11WindowShaping windowShaping;
    OverlayWindowController overlay(windowShaping, [&controllerRef] { return new OverlayView(*controllerRef); });
    MainWindowScreens windowScreens({account, dictationShortcut, instructionShortcut, loginItem, settings, {}});
    screens::ScreensViewFactory screenFactory(&updateOffer, windowScreens.builders());
    SettingsWindowController mainWindow([&](QWidget *window) {
        return screenFactory.createSettingsView(*controllerRef, auth, permissions, window);
    });
    AppController controller({settings, auth, account.firestore(), account.store(), recorder, dictationShortcut,
                              instructionShortcut, sounds, muter, loginItem, pasteboard, overlay, mainWindow, backend,
                              inserter, accessibility});
    controllerRef = &controller;
    ControllerShortcutsTarget shortcutsTarget(controller, auth);

    AppDelegate delegate({controller, auth, muter, dictationShortcut, instructionShortcut, mainWindow, updates,
                          [&] {
                              return std::make_unique<StatusBarController>(StatusBarController::Dependencies{
                                  controller, mainWindow, accessibility, permissions, updates, &QCoreApplication::quit});
                          },
                          alert, [&account] { account.store().finishPendingWrites(); }});

    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, &AppDelegate::applicationWillTerminate);
    QObject::connect(&instance, &SingleInstance::messageReceived, &delegate,
                     [&delegate, quit](const InstanceMessage &message) { delegate.handleInstanceMessage(message, quit); });

    QTimer::singleShot(0, &delegate, [&delegate, &mainWindow, &startMessage] {
        delegate.applicationDidFinishLaunching();
        if (StatusBarController *statusBar = delegate.statusBar(); statusBar && !statusBar->trayIcon())
            mainWindow.setTrayFallback(statusBar->menu());
        if (startMessage.kind == InstanceMessage::Kind::openURLs)
            delegate.openURLs(startMessage.urls);
    });
    const int code = QApplication::exec();
    flushBeforeExit();
    return code;
}
