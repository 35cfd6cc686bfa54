/*
 * Keeps the updater and the builders given once and hands them, with each call's controller, auth
 * and permissions, to a new SettingsView under the given parent.
 */
#include "Tavi_Ruved/screens/ScreensViewFactory.h"

namespace tavi::screens {

ScreensViewFactory::ScreensViewFactory(UpdateOfferInterface *updates, SettingsView::Builders builders)
    : m_updates(updates),
      m_builders(std::move(builders))
{
}

QWidget *ScreensViewFactory::createSettingsView(AppController &controller, engine::AuthManagerInterface &auth,
                                                PermissionCoordinator &permissions, QWidget *parent)
{
    return new SettingsView(controller, auth, permissions, m_updates, m_builders, parent);
}

} // namespace tavi::screens
