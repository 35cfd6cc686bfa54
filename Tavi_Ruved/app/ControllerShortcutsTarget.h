#pragma once

#include "Tavi_Ruved/account/RemoteShortcutsTarget.h"

namespace tavi {

class AppController;
class AuthManager;

// The dictation controller as the place a sign-in puts the user's cloud shortcuts. It
// hands itself to the authentication manager while it lives, so a sign-in that ends
// after the controller is gone finds no target rather than a dangling one.
class ControllerShortcutsTarget : public RemoteShortcutsTarget {
public:
    // Both must outlive this object.
    ControllerShortcutsTarget(AppController &controller, AuthManager &auth);
    ~ControllerShortcutsTarget() override;

    qint64 shortcutRevision() const override;
    void applyRemoteShortcuts(std::optional<QString> globalShortcut,
                              std::optional<QString> instructionShortcut) override;

private:
    AppController &m_controller;
    AuthManager &m_auth;
};

} // namespace tavi
