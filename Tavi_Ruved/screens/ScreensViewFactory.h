#pragma once

#include "Tavi_Ruved/services/SettingsViewFactory.h"
#include "Tavi_Ruved/screens/SettingsView.h"

namespace tavi::screens {

class UpdateOfferInterface;

// Builds the main window's root view over the shared objects. The updater may be null
// (no update offer); the builders default to placeholder screens.
class ScreensViewFactory : public SettingsViewFactory {
public:
    explicit ScreensViewFactory(UpdateOfferInterface *updates = nullptr, SettingsView::Builders builders = {});

    QWidget *createSettingsView(AppController &controller, engine::AuthManagerInterface &auth,
                                PermissionCoordinator &permissions, QWidget *parent) override;

private:
    UpdateOfferInterface *m_updates;
    SettingsView::Builders m_builders;
};

} // namespace tavi::screens
