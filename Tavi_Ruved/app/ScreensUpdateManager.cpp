/*
 * Adapts the app's updater to the screens' update-offer interface, forwarding queries and check
 * requests and relaying the updater's version-changed signal as its own.
 */
#include "Tavi_Ruved/app/ScreensUpdateManager.h"

#include "Tavi_Ruved/updates/UpdateManager.h"

namespace tavi {

ScreensUpdateManager::ScreensUpdateManager(tavi::UpdateManager &updates, QObject *parent)
    : screens::UpdateOfferInterface(parent),
      m_updates(updates)
{
    // With this object as the connection's context, relaying stops once it is destroyed.
    connect(&m_updates, &tavi::UpdateManager::availableVersionChanged, this,
            &screens::UpdateOfferInterface::availableVersionChanged);
}

std::optional<QString> ScreensUpdateManager::availableVersion() const
{
    return m_updates.availableVersion();
}

void ScreensUpdateManager::checkForUpdates()
{
    m_updates.checkForUpdates();
}

} // namespace tavi

#include "moc_ScreensUpdateManager.cpp"
