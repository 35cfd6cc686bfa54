#pragma once

#include "Tavi_Ruved/services/SettingsViewFactory.h"

namespace tavi {

// A root view for the main window's own tests: three plain pages (sign-in, permission
// set-up, the signed-in shell), switched by the same state the real one watches.
class PlaceholderSettingsViewFactory : public SettingsViewFactory {
public:
    static const QString signInPageName;
    static const QString permissionsPageName;
    static const QString shellPageName;

    QWidget *createSettingsView(AppController &controller, engine::AuthManagerInterface &auth,
                                PermissionCoordinator &permissions, QWidget *parent) override;
};

} // namespace tavi
