#pragma once

#include <QByteArray>
#include <QStringList>

namespace tavi::testing {

// Runs pactl against the sound server PULSE_SERVER names (the harness's, unless a test
// points elsewhere) and returns what it printed.
QByteArray pactl(const QStringList &arguments);

} // namespace tavi::testing
