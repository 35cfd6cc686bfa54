#pragma once

// The engine as the app puts it together on an X server: global shortcuts, clipboard and
// paste on X11, the backend and the realtime service on loopback, and the account side
// in memory with a user signed in. `Recorder` is the microphone: the real one, or one
// the caller plays.

#include "FakeWindows.h"
#include "LoopbackPeers.h"

#include "Tavi_Ruved/dictation/AppController.h"
#include "Tavi_Ruved/dictation/backend/TaviBackendClient.h"
#include "Tavi_Ruved/dictation/services/fake/FakeAppDataStore.h"
#include "Tavi_Ruved/dictation/services/fake/FakeAuthManager.h"
#include "Tavi_Ruved/dictation/services/fake/FakeFirestoreShortcutSettings.h"
#include "platform/core/SettingsStore.h"
#include "platform/desktop/GlobalHotKey.h"
#include "platform/desktop/fake/FakeLaunchAtLogin.h"
#include "platform/desktop/fake/FakeSoundPlayer.h"
#include "platform/desktop/fake/FakeSystemAudioMuter.h"
#include "platform/desktop/x11/X11AccessibilityTrust.h"
#include "platform/desktop/x11/X11GlobalHotKeyBackend.h"
#include "platform/desktop/x11/X11Pasteboard.h"
#include "platform/desktop/x11/X11PasteboardInserter.h"

#include <QNetworkAccessManager>
#include <QTemporaryDir>

#include <memory>

namespace tavi::testing {

template<typename Recorder>
struct X11Engine {
    // Started: the shortcuts are registered when this returns.
    explicit X11Engine(desktop::X11Connection *x11)
        : hotKeys(x11), pasteTrust(x11, {}), inserter(pasteboard, pasteTrust, x11, nullptr)
    {
        firestore.holdFetches(true);
        auth.publish(AuthSession{QStringLiteral("uid-1"), QStringLiteral("user@example.com"), QStringLiteral("id-token"),
                                 QStringLiteral("refresh-token"), QDateTime::currentDateTimeUtc().addSecs(3600)});
        controller = std::make_unique<AppController>(AppController::Dependencies{
            settings, auth, firestore, store, recorder, dictationShortcut, instructionShortcut, sounds, muter,
            loginItem, pasteboard, overlay, mainWindow, backendClient, inserter, pasteTrust, {},
            peers.sessionFactory({})});
        controller->start();
    }

    QTemporaryDir dir;
    SettingsStore settings{dir.filePath(QStringLiteral("settings.conf"))};
    FakeAuthManager auth;
    FakeFirestoreShortcutSettings firestore;
    FakeAppDataStore store;
    Recorder recorder;
    desktop::X11GlobalHotKeyBackend hotKeys;
    desktop::GlobalHotKey dictationShortcut{hotKeys, 1};
    desktop::GlobalHotKey instructionShortcut{hotKeys, 2};
    desktop::FakeSoundPlayer sounds;
    desktop::FakeSystemAudioMuter muter;
    desktop::FakeLaunchAtLogin loginItem;
    desktop::X11Pasteboard pasteboard;
    FakeOverlayWindow overlay;
    FakeMainWindow mainWindow;
    LoopbackPeers peers;
    LoopbackBackend &backend = peers.backend;
    OpenAIRealtimeServer &realtime = peers.realtime;
    QNetworkAccessManager network;
    TaviBackendClient backendClient{config::UrlSetting{backend.url(), {}}, &network};
    desktop::X11AccessibilityTrust pasteTrust;
    desktop::X11PasteboardInserter inserter;
    std::unique_ptr<AppController> controller;
};

} // namespace tavi::testing
