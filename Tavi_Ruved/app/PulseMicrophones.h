#pragma once

#include "Tavi_Ruved/services/AudioInputDevice.h"

#include <QList>

namespace tavi {

// The sound server's capture sources as the settings page lists them, with the ids the
// recorder opens them by (the sources' names) and no monitor of an output among them;
// sorted by name. Asked of the server directly with a bounded wait, because Qt's own
// device listing can block the GUI thread for good against a server that hangs. Empty
// when the server does not answer.
QList<AudioInputDevice> pulseMicrophones();

} // namespace tavi
