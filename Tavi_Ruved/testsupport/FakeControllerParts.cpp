#include "Tavi_Ruved/testsupport/FakeControllerParts.h"

using namespace Qt::StringLiterals;

namespace tavi::testing {

AppController::Dependencies FakeControllerParts::dependencies(TaviBackendClient &backend,
                                                              std::chrono::milliseconds shortcutPushDelay)
{
    if (!dictationSettings)
        dictationSettings = std::make_unique<DictationSettings>(*settings);
    if (!shortcutSync)
        shortcutSync = std::make_unique<ShortcutCloudSync>(
            ShortcutCloudSync::Dependencies{.settings = *dictationSettings,
                                            .auth = auth,
                                            .firestore = firestore,
                                            .dictationShortcut = dictationShortcut,
                                            .instructionShortcut = instructionShortcut},
            shortcutPushDelay);
    return {.settings = *dictationSettings,
            .shortcuts = *shortcutSync,
            .auth = auth,
            .store = store,
            .recorder = recorder,
            .dictationShortcut = dictationShortcut,
            .instructionShortcut = instructionShortcut,
            .sounds = sounds,
            .muter = muter,
            .loginItem = loginItem,
            .pasteboard = pasteboard,
            .overlay = overlay,
            .mainWindow = mainWindow,
            .backend = backend,
            .inserter = inserter,
            .pasteTrust = pasteTrust,
            .keptRecordingDirectory = keptRecordingDirectory()};
}

void FakeControllerParts::reopenSettings()
{
    shortcutSync.reset();
    dictationSettings.reset();
    settings = std::make_unique<SettingsStore>(settingsPath);
}

QString FakeControllerParts::keptRecordingDirectory() const
{
    return dir.filePath(u"state/TaviVoviz"_s);
}

QString FakeControllerParts::keptRecordingPath() const
{
    return keptRecordingDirectory() + u"/unsent-recording.wav"_s;
}

} // namespace tavi::testing
