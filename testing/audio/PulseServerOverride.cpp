/*
 * Replaces PULSE_SERVER for the object's lifetime; it records whether the variable was set, so the
 * destructor either restores the old value or unsets it.
 */
#include "testing/audio/PulseServerOverride.h"

#include <QtGlobal>

namespace tavi::testing {

PulseServerOverride::PulseServerOverride(const QString &address)
{
    if (qEnvironmentVariableIsSet("PULSE_SERVER"))
        m_previous = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER", address.toLocal8Bit());
}

PulseServerOverride::~PulseServerOverride()
{
    if (m_previous)
        qputenv("PULSE_SERVER", *m_previous);
    else
        qunsetenv("PULSE_SERVER");
}

} // namespace tavi::testing
