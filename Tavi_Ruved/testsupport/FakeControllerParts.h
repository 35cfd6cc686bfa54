#pragma once

// The controller's neighbours, all in memory, and the one wiring that hands them to an
// AppController. A rig adds what its own tests need on top: a backend to talk to, a
// clock, realtime peers.

#include "Tavi_Ruved/dictation/AppController.h"
#include "Tavi_Ruved/services/fake/FakeAppDataStore.h"
#include "Tavi_Ruved/services/fake/FakeAudioRecording.h"
#include "Tavi_Ruved/services/fake/FakeAuthManager.h"
#include "Tavi_Ruved/services/fake/FakeFirestoreShortcutSettings.h"
#include "Tavi_Ruved/testsupport/FakeWindows.h"
#include "platform/core/SettingsStore.h"
#include "platform/desktop/GlobalHotKey.h"
#include "platform/desktop/fake/FakeAccessibilityTrust.h"
#include "platform/desktop/fake/FakeGlobalHotKeyBackend.h"
#include "platform/desktop/fake/FakeLaunchAtLogin.h"
#include "platform/desktop/fake/FakePasteboard.h"
#include "platform/desktop/fake/FakePasteboardInserter.h"
#include "platform/desktop/fake/FakeSoundPlayer.h"
#include "platform/desktop/fake/FakeSystemAudioMuter.h"

#include <QTemporaryDir>

#include <memory>

namespace tavi {
class TaviBackendClient;
} // namespace tavi

namespace tavi::testing {

struct FakeControllerParts {
    // The controller's settings file and a recording it keeps live here, never in the
    // user's own folders.
    QTemporaryDir dir;
    QString settingsPath = dir.filePath(QStringLiteral("settings.conf"));
    // Behind a pointer so that a new launch can read the same file afresh.
    std::unique_ptr<SettingsStore> settings = std::make_unique<SettingsStore>(settingsPath);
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
    // Another clipboard for the controller instead of the fake (the X server's); read
    // when the controller is made.
    desktop::Pasteboard *pasteboardInUse = nullptr;
    FakeOverlayWindow overlay;
    FakeMainWindow mainWindow;
    desktop::FakeAccessibilityTrust pasteTrust;
    desktop::FakePasteboardInserter inserter{pasteTrust};
    // The dictation settings and the two shortcuts, made as a launch makes them by the
    // first controller's wiring, so that what a test stores before then is what they
    // read. Last: they hold on to the parts above.
    std::unique_ptr<DictationSettings> dictationSettings;
    std::unique_ptr<ShortcutCloudSync> shortcutSync;

    // Every part wired in; the backend is the rig's own, since only some rigs give it a
    // peer to reach. The clock and the realtime sessions are left at their defaults.
    // `shortcutPushDelay` is taken when the shortcuts are made.
    AppController::Dependencies dependencies(TaviBackendClient &backend,
                                             std::chrono::milliseconds shortcutPushDelay = kShortcutPushDelay);

    // A new launch over the same settings file; the controller made over the old one
    // must be gone.
    void reopenSettings();

    // The state folder the controller keeps recordings it could not upload in.
    QString keptRecordingDirectory() const;
    // Every kept recording, oldest first: its path, and what it holds.
    QStringList keptRecordingFiles() const;
    QList<QByteArray> keptRecordings() const;
};

} // namespace tavi::testing
