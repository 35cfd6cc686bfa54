/*
 * Holds which row records and signals only on a real change, so setting the same row, or nothing,
 * twice stays silent.
 */
#include "Tavi_Ruved/screens/recorder/ShortcutRecorderCoordinator.h"

namespace tavi::screens {

void ShortcutRecorderCoordinator::setActiveRecorder(std::optional<ShortcutRecorderID> recorder)
{
    if (m_active == recorder)
        return;
    m_active = recorder;
    Q_EMIT activeRecorderChanged();
}

} // namespace tavi::screens

#include "moc_ShortcutRecorderCoordinator.cpp"
