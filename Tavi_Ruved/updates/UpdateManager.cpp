/*
 * Registers itself as the updater's delegate for its whole lifetime and clears that on
 * destruction, so the updater does not call into a destroyed manager. start lets startUpdater run
 * once, and checkForUpdates starts first, then asks for a check. As delegate it stops the updater
 * from showing background finds and publishes their version in availableVersion, emitting the
 * change signal only when the value differs.
 */
#include "Tavi_Ruved/updates/UpdateManager.h"

#include "Tavi_Ruved/updates/Updater.h"

#include <QMetaObject>

namespace tavi {

UpdateManager::UpdateManager(Updater &updater, QObject *parent) : QObject(parent), m_updater(updater)
{
    m_updater.setUserDriverDelegate(this);
}

UpdateManager::~UpdateManager()
{
    m_updater.setUserDriverDelegate(nullptr);
}

void UpdateManager::start()
{
    if (m_hasStarted)
        return;
    m_hasStarted = true;
    m_updater.startUpdater();
}

void UpdateManager::checkForUpdates()
{
    // A user check before any start also starts the schedule and its first background check, so
    // one call produces two requests.
    start();
    m_updater.checkForUpdates();
}

bool UpdateManager::standardUserDriverShouldHandleShowingScheduledUpdate(const UpdateItem &update, bool immediateFocus)
{
    // Always declining means a background find never opens a window; it only reaches the app
    // through publish.
    Q_UNUSED(update)
    Q_UNUSED(immediateFocus)
    return false;
}

void UpdateManager::standardUserDriverWillHandleShowingUpdate(bool handleShowingUpdate, const UpdateItem &update,
                                                              UpdateState state)
{
    Q_UNUSED(handleShowingUpdate)
    if (state.userInitiated)
        return;
    // The property belongs to the main thread; an updater reporting from elsewhere
    // must not change it under the views' feet.
    QMetaObject::invokeMethod(
        this, [this, version = update.displayVersionString] { publish(version); }, Qt::AutoConnection);
}

void UpdateManager::publish(const QString &version)
{
    // Re-finding the same version emits nothing; the first find always differs from the initial
    // empty value.
    if (m_availableVersion == version)
        return;
    m_availableVersion = version;
    Q_EMIT availableVersionChanged(m_availableVersion);
}

} // namespace tavi

#include "moc_UpdateManager.cpp"
