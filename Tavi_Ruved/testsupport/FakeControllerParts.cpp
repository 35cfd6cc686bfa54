#include "Tavi_Ruved/testsupport/FakeControllerParts.h"

using namespace Qt::StringLiterals;

namespace tavi::testing {

AppController::Dependencies FakeControllerParts::dependencies(TaviBackendClient &backend)
{
    AppController::Dependencies parts{*settings,           auth,    firestore, store,     recorder,   dictationShortcut,
                                      instructionShortcut, sounds,  muter,     loginItem, pasteboard, overlay,
                                      mainWindow,          backend, inserter,  pasteTrust};
    parts.keptRecordingDirectory = keptRecordingDirectory();
    return parts;
}

void FakeControllerParts::reopenSettings()
{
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
