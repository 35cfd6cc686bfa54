#pragma once

#include "Tavi_Ruved/dictation/services/SettingsViewFactory.h"
#include "Tavi_Ruved/screens/SettingsView.h"

namespace tavi::screens {

class UpdateManager;

// Builds the main window's root view over the shared objects. The updater may be null
// (no update offer); the builders default to placeholder screens.
class ScreensViewFactory : public SettingsViewFactory {
public:
    explicit ScreensViewFactory(UpdateManager *updates = nullptr, SettingsView::Builders builders = {});

    QWidget *createSettingsView(AppController &controller, engine::AuthManager &auth,
                                PermissionCoordinator &permissions, QWidget *parent) override;

private:
    UpdateManager *m_updates;
    SettingsView::Builders m_builders;
};

} // namespace tavi::screens
