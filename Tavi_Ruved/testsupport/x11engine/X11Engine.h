#pragma once

// The app as it ships, on an X server of the test's own: global shortcuts, clipboard and
// paste on X11; the backend, the realtime service, the identity platform and its cloud
// functions on loopback; the document database on loopback or at the address given.
// `Recorder` is the microphone: the real one, or one the caller plays. Sound cues, the
// muting of other programs, the login item and the microphone permission are stand-ins.

#include "Tavi_Ruved/app/TaviApp.h"
#include "Tavi_Ruved/app/tests/AccountRig.h"
#include "Tavi_Ruved/testsupport/LoopbackPeers.h"
#include "platform/desktop/fake/FakeLaunchAtLogin.h"
#include "platform/desktop/fake/FakeMicrophoneAccess.h"
#include "platform/desktop/fake/FakeSoundPlayer.h"
#include "platform/desktop/fake/FakeSystemAudioMuter.h"
#include "platform/desktop/x11/X11AccessibilityTrust.h"
#include "platform/desktop/x11/X11GlobalHotKeyBackend.h"
#include "platform/desktop/x11/X11Pasteboard.h"
#include "platform/desktop/x11/X11PasteboardInserter.h"
#include "platform/desktop/x11/X11WindowShaping.h"
#include "testing/firestore/LoopbackFirestore.h"

#include <QDateTime>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <memory>

namespace tavi::testing {

template<typename Recorder>
struct X11Engine {
    static inline const QString kUserEmail = QStringLiteral("user@example.com");

    // Launched with a user signed in, their documents in the loopback database.
    explicit X11Engine(desktop::X11Connection *x11) : X11Engine(x11, QUrl(), LoopbackFirestore::kProject, kUserEmail) {}

    // Launched signed out, the documents at `firestoreUrl`.
    X11Engine(desktop::X11Connection *x11, const QUrl &firestoreUrl, const QString &project)
        : X11Engine(x11, firestoreUrl, project, QString())
    {
    }

    // From now on the identity token is out of date and the next refresh of it fails, as
    // when the token service is down.
    void failTheNextTokenRefresh()
    {
        clockAhead = std::chrono::hours(2);
        identity.platform.scriptSecureToken(HttpReply::empty(503));
    }

    QTemporaryDir dir;
    LoopbackPeers peers;
    LoopbackBackend &backend = peers.backend;
    OpenAIRealtimeServer &realtime = peers.realtime;
    LoopbackFirestore documents;
    LoopbackAccountPeers identity;
    // How far ahead of the wall clock the account side's clock runs.
    std::chrono::seconds clockAhead{0};
    // What the app would have shown the user in a warning box.
    QStringList alerts;
    TaviApp app;
    AccountServices &services = app.account();
    AuthManager &auth = services.auth();
    FirestoreClient &firestore = services.firestore();
    AppDataStore &store = services.store();
    AppController &controller = app.controller();
    desktop::Pasteboard &pasteboard = *app.desktop().pasteboard;
    Recorder &recorder = static_cast<Recorder &>(*app.desktop().recorder);
    AccountUsers account{identity.platform, services};

private:
    // An empty `firestoreUrl`: the loopback database.
    X11Engine(desktop::X11Connection *x11, const QUrl &firestoreUrl, const QString &project,
              const QString &signedInEmail)
        : app(desktopOn(x11), appPeers(firestoreUrl, project), appOptions())
    {
        runTask(auth.waitForStoredItems());
        if (!signedInEmail.isEmpty()) {
            account.addUser(signedInEmail, {});
            account.signIn(signedInEmail);
        }
        app.launch(InstanceMessage::reopen());
    }

    static TaviApp::DesktopMaker desktopOn(desktop::X11Connection *x11)
    {
        return [x11](const SettingsStore &settings, const TaviApp::Notice &notice) {
            TaviApp::Desktop parts;
            parts.hotKeys = std::make_unique<desktop::X11GlobalHotKeyBackend>(x11);
            auto pasteboard = std::make_unique<desktop::X11Pasteboard>();
            auto trust = std::make_unique<desktop::X11AccessibilityTrust>(x11, notice);
            parts.inserter = std::make_unique<desktop::X11PasteboardInserter>(*pasteboard, *trust, x11, &settings);
            parts.pasteboard = std::move(pasteboard);
            parts.accessibility = std::move(trust);
            parts.microphone = std::make_unique<desktop::FakeMicrophoneAccess>();
            parts.muter = std::make_unique<desktop::FakeSystemAudioMuter>();
            parts.sounds = std::make_unique<desktop::FakeSoundPlayer>();
            parts.loginItem = std::make_unique<desktop::FakeLaunchAtLogin>();
            parts.recorder = std::make_unique<Recorder>();
            parts.windowShaping = std::make_unique<desktop::X11WindowShaping>();
            return parts;
        };
    }

    TaviApp::Peers appPeers(const QUrl &firestoreUrl, const QString &project)
    {
        return {identity.peers(firestoreUrl.isEmpty() ? documents.url() : firestoreUrl, project),
                {backend.url(), {}},
                {QUrl(), QStringLiteral("no update feed in tests")},
                peers.sessionFactory({})};
    }

    TaviApp::Options appOptions()
    {
        TaviApp::Options options;
        options.settingsFile = dir.filePath(QStringLiteral("settings.conf"));
        options.alert = [this](const QString &message, const QString &) { alerts.append(message); };
        options.account = LoopbackAccountPeers::options();
        options.account.auth.now = [this] { return QDateTime::currentDateTimeUtc().addSecs(clockAhead.count()); };
        return options;
    }
};

} // namespace tavi::testing
