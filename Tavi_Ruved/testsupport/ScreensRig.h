#pragma once

// The shared objects the screens observe, all in memory: a real controller over fake
// neighbours, a session the test signs in and out, permissions it grants and revokes,
// and an updater whose offer it sets.

#include "Tavi_Ruved/dictation/AppController.h"
#include "Tavi_Ruved/dictation/backend/TaviBackendClient.h"
#include "Tavi_Ruved/dictation/permissions/PermissionCoordinator.h"
#include "Tavi_Ruved/screens/UpdateOfferInterface.h"
#include "Tavi_Ruved/testsupport/FakeControllerParts.h"
#include "platform/desktop/fake/FakeAccessibilityTrust.h"
#include "platform/desktop/fake/FakeMicrophoneAccess.h"

#include <QNetworkAccessManager>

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

struct ScreensRig {
    static constexpr std::chrono::milliseconds fastPoll{10};

    ScreensRig();

    // Signs in as this e-mail; an empty e-mail is a session without one.
    void signIn(const QString &email = QStringLiteral("ada@example.com"));
    void signOut() { auth.signOut(); }
    // Sets both desktop states and lets the coordinator read them at once.
    void setPermissions(bool microphone, bool paste);

    // The controller's neighbours; the screens reach these few of them.
    tavi::testing::FakeControllerParts parts;
    SettingsStore &settings = *parts.settings;
    FakeAuthManager &auth = parts.auth;
    desktop::FakeLaunchAtLogin &loginItem = parts.loginItem;
    desktop::GlobalHotKey &dictationShortcut = parts.dictationShortcut;
    desktop::GlobalHotKey &instructionShortcut = parts.instructionShortcut;
    // The screens never dictate: a backend with no address and a paste that goes nowhere.
    QNetworkAccessManager network;
    TaviBackendClient backend{config::UrlSetting{QUrl(), QStringLiteral("not used by the screens")}, &network};
    AppController controller;
    desktop::FakeMicrophoneAccess microphone;
    desktop::FakeAccessibilityTrust trust;
    PermissionCoordinator permissions{microphone, trust, nullptr, fastPoll};
    FakeUpdateOffer updates;
};

} // namespace tavi::screens::testing
