#pragma once

#include <QHash>
#include <QString>
#include <QUrl>

namespace tavi {

// The app's own interaction cues, by the names the controller plays: "Pop" when a
// recording starts, "Tink" when it ends. They are built into the program.
QHash<QString, QUrl> interactionSoundUrls();

} // namespace tavi
