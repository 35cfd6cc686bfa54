/*
 * Builds the controller's dependency set from the in-memory parts. The first call creates the
 * dictation settings and the shortcut cloud sync, and later calls reuse them, so controllers made
 * one after another share one pair. reopenSettings drops that pair and the settings store
 * together, and the next dependencies call rebuilds them over the same file.
 */
#include "Tavi_Ruved/testsupport/FakeControllerParts.h"

#include "Tavi_Ruved/dictation/KeptRecording.h"

#include <QFile>

using namespace Qt::StringLiterals;

namespace tavi::testing {

AppController::Dependencies FakeControllerParts::dependencies(TaviBackendClient &backend,
                                                              std::chrono::milliseconds shortcutPushDelay)
{
    // Made only once, so a second controller sees what the first stored. The `shortcutPushDelay`
    // of any later call is ignored.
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
    // A clipboard set in `pasteboardInUse` replaces the fake one.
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
            .pasteboard = pasteboardInUse ? *pasteboardInUse : pasteboard,
            .overlay = overlay,
            .mainWindow = mainWindow,
            .backend = backend,
            .inserter = inserter,
            .pasteTrust = pasteTrust,
            .keptRecordingDirectory = keptRecordingDirectory()};
}

void FakeControllerParts::reopenSettings()
{
    // The sync is dropped before the dictation settings it refers to, and those before the store
    // they were built over. The store is then reread from `settingsPath`.
    shortcutSync.reset();
    dictationSettings.reset();
    settings = std::make_unique<SettingsStore>(settingsPath);
}

QString FakeControllerParts::keptRecordingDirectory() const
{
    return dir.filePath(u"state/TaviVoviz"_s);
}

QStringList FakeControllerParts::keptRecordingFiles() const
{
    return KeptRecording(keptRecordingDirectory()).files();
}

QList<QByteArray> FakeControllerParts::keptRecordings() const
{
    QList<QByteArray> recordings;
    const QStringList files = keptRecordingFiles();
    for (const QString &path : files) {
        QFile file(path);
        // A file that will not open still yields an entry, so this list stays as long as
        // keptRecordingFiles().
        recordings.append(file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)"));
    }
    return recordings;
}

} // namespace tavi::testing
