#pragma once

// The engine as the app puts it together on an X server: global shortcuts, clipboard and
// paste on X11, the backend and the realtime service on loopback. `Recorder` is the
// microphone: the real one, or one the caller plays. `Account` is the account side: the
// in-memory one with a user signed in, or any type with the same four members whose
// constructor takes the extra arguments given to the engine's.

#include "FakeWindows.h"
#include "LoopbackPeers.h"

#include "Tavi_Ruved/dictation/AppController.h"
#include "Tavi_Ruved/dictation/backend/TaviBackendClient.h"
#include "Tavi_Ruved/services/fake/FakeAppDataStore.h"
#include "Tavi_Ruved/services/fake/FakeAuthManager.h"
#include "Tavi_Ruved/services/fake/FakeFirestoreShortcutSettings.h"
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
#include <utility>

namespace tavi::testing {

// The account side in memory, signed in, with the cloud shortcuts never arriving.
struct InMemoryAccount {
    InMemoryAccount()
    {
        firestore.holdFetches(true);
        auth.publish(AuthSession{QStringLiteral("uid-1"), QStringLiteral("user@example.com"), QStringLiteral("id-token"),
                                 QStringLiteral("refresh-token"), QDateTime::currentDateTimeUtc().addSecs(3600)});
    }
    // Called once the controller has started.
    void attach(AppController &) {}

    FakeAuthManager auth;
    FakeFirestoreShortcutSettings firestore;
    FakeAppDataStore store;
};

template<typename Recorder, typename Account = InMemoryAccount>
struct X11Engine {
    // Started: the shortcuts are registered and the account attached when this returns.
    template<typename... AccountArgs>
    explicit X11Engine(desktop::X11Connection *x11, AccountArgs &&...accountArgs)
        : account(std::forward<AccountArgs>(accountArgs)...),
          hotKeys(x11),
          pasteTrust(x11, {}),
          inserter(pasteboard, pasteTrust, x11, nullptr)
    {
        controller = std::make_unique<AppController>(AppController::Dependencies{
            settings, auth, firestore, store, recorder, dictationShortcut, instructionShortcut, sounds, muter,
            loginItem, pasteboard, overlay, mainWindow, backendClient, inserter, pasteTrust, {},
            peers.sessionFactory({})});
        controller->start();
        account.attach(*controller);
    }

    QTemporaryDir dir;
    SettingsStore settings{dir.filePath(QStringLiteral("settings.conf"))};
    Account account;
    decltype(Account::auth) &auth = account.auth;
    decltype(Account::firestore) &firestore = account.firestore;
    decltype(Account::store) &store = account.store;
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
