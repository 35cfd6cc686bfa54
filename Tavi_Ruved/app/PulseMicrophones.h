#pragma once

#include "Tavi_Ruved/services/AudioInputDevice.h"

#include <QList>

namespace tavi {

namespace desktop {
class MicrophoneList;
}

// The microphones as the settings page lists them, with the ids the recorder opens them
// by, each shown by its description (by its id when it has none), sorted by name. Empty
// when the sound server does not answer.
QList<AudioInputDevice> settingsMicrophones(desktop::MicrophoneList &microphones);

// The same, asked of the sound server directly with a bounded wait, because Qt's own
// device listing can block the GUI thread for good against a server that hangs.
QList<AudioInputDevice> pulseMicrophones();

} // namespace tavi
