#pragma once

#include <QtGlobal>

class QWidget;

namespace tavi {

class AppController;
namespace engine {
class AuthManagerInterface;
}
class PermissionCoordinator;

// Builds the screens' root view (sign-in, permission set-up, or the shell) for the main
// window. The screens implement it; the view observes the three objects it is given,
// which outlive it.
class SettingsViewFactory {
public:
    SettingsViewFactory() = default;
    Q_DISABLE_COPY_MOVE(SettingsViewFactory)
    virtual ~SettingsViewFactory() = default;

    virtual QWidget *createSettingsView(AppController &controller, engine::AuthManagerInterface &auth,
                                        PermissionCoordinator &permissions, QWidget *parent) = 0;
};

} // namespace tavi
