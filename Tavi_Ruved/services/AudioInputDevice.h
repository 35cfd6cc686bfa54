#pragma once

#include <QString>

namespace tavi {

// A microphone: identified by the sound server's unique id, shown by its name.
struct AudioInputDevice {
    QString id;
    QString name;

    bool operator==(const AudioInputDevice &) const = default;
};

} // namespace tavi
