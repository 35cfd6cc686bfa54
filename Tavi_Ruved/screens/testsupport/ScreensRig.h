#pragma once

// The shared objects the screens observe, all in memory: a real controller over fake
// neighbours, a session the test signs in and out, permissions it grants and revokes,
// and an updater whose offer it sets.

#include "Tavi_Ruved/dictation/AppController.h"
#include "Tavi_Ruved/dictation/MainWindow.h"
#include "Tavi_Ruved/dictation/OverlayWindow.h"
#include "Tavi_Ruved/dictation/backend/TaviBackendClient.h"
#include "Tavi_Ruved/dictation/permissions/PermissionCoordinator.h"
#include "Tavi_Ruved/services/fake/FakeAppDataStore.h"
#include "Tavi_Ruved/services/fake/FakeAudioRecording.h"
#include "Tavi_Ruved/services/fake/FakeAuthManager.h"
#include "Tavi_Ruved/services/fake/FakeFirestoreShortcutSettings.h"
#include "Tavi_Ruved/screens/UpdateOfferInterface.h"
#include "platform/core/SettingsStore.h"
#include "platform/desktop/GlobalHotKey.h"
#include "platform/desktop/fake/FakeAccessibilityTrust.h"
#include "platform/desktop/fake/FakeGlobalHotKeyBackend.h"
#include "platform/desktop/fake/FakeLaunchAtLogin.h"
#include "platform/desktop/fake/FakeMicrophoneAccess.h"
#include "platform/desktop/fake/FakePasteboard.h"
#include "platform/desktop/fake/FakePasteboardInserter.h"
#include "platform/desktop/fake/FakeSoundPlayer.h"
#include "platform/desktop/fake/FakeSystemAudioMuter.h"

#include <QNetworkAccessManager>
#include <QTemporaryDir>

#include <chrono>

namespace tavi::screens::testing {

class FakeUpdateOffer : public UpdateOfferInterface {
    Q_OBJECT
public:
    using UpdateOfferInterface::UpdateOfferInterface;

    std::optional<QString> availableVersion() const override { return m_version; }
    void checkForUpdates() override { ++checks; }
    void offer(std::optional<QString> version)
    {
        m_version = std::move(version);
        Q_EMIT availableVersionChanged();
    }

    int checks = 0;

private:
    std::optional<QString> m_version;
};

class QuietOverlayWindow : public OverlayWindow {
public:
    void show() override {}
    void hide() override {}
};

class QuietMainWindow : public MainWindow {
public:
    void show() override {}
};

struct ScreensRig {
    static constexpr std::chrono::milliseconds fastPoll{10};

    ScreensRig();

    // Signs in as this e-mail; an empty e-mail is a session without one.
    void signIn(const QString &email = QStringLiteral("ada@example.com"));
    void signOut() { auth.signOut(); }
    // Sets both desktop states and lets the coordinator read them at once.
    void setPermissions(bool microphone, bool paste);

    QTemporaryDir dir;
    SettingsStore settings{dir.filePath(QStringLiteral("settings.conf"))};
    FakeAuthManager auth;
    FakeFirestoreShortcutSettings firestore;
    FakeAppDataStore store;
    FakeAudioRecording recorder;
    desktop::FakeGlobalHotKeyBackend hotKeys;
    desktop::GlobalHotKey dictationShortcut{hotKeys, 1};
    desktop::GlobalHotKey instructionShortcut{hotKeys, 2};
    desktop::FakeSoundPlayer sounds;
    desktop::FakeSystemAudioMuter muter;
    desktop::FakeLaunchAtLogin loginItem;
    desktop::FakePasteboard pasteboard;
    QuietOverlayWindow overlay;
    QuietMainWindow mainWindow;
    // The screens never dictate: a backend with no address and a paste that goes nowhere.
    QNetworkAccessManager network;
    TaviBackendClient backend{config::UrlSetting{QUrl(), QStringLiteral("not used by the screens")}, &network};
    desktop::FakeAccessibilityTrust pasteTrust;
    desktop::FakePasteboardInserter inserter{pasteTrust};
    AppController controller;
    desktop::FakeMicrophoneAccess microphone;
    desktop::FakeAccessibilityTrust trust;
    PermissionCoordinator permissions{microphone, trust, nullptr, fastPoll};
    FakeUpdateOffer updates;
};

} // namespace tavi::screens::testing
