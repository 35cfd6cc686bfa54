/*
 * Adapts the dictation controller to the remote-shortcuts target interface by forwarding each call
 * unchanged. For its whole lifetime it is registered with the authentication manager as the
 * shortcuts target.
 */
#include "Tavi_Ruved/app/ControllerShortcutsTarget.h"

#include "Tavi_Ruved/account/AuthManager.h"
#include "Tavi_Ruved/dictation/AppController.h"

namespace tavi {

ControllerShortcutsTarget::ControllerShortcutsTarget(AppController &controller, AuthManager &auth)
    : m_controller(controller),
      m_auth(auth)
{
    m_auth.setShortcutsTarget(this);
}

ControllerShortcutsTarget::~ControllerShortcutsTarget()
{
    m_auth.setShortcutsTarget(nullptr);
}

qint64 ControllerShortcutsTarget::shortcutRevision() const
{
    return m_controller.shortcutRevision();
}

void ControllerShortcutsTarget::applyRemoteShortcuts(std::optional<QString> globalShortcut,
                                                     std::optional<QString> instructionShortcut)
{
    // Either optional may be empty; both are moved on to the controller without any check here.
    m_controller.applyRemoteShortcuts(std::move(globalShortcut), std::move(instructionShortcut));
}

} // namespace tavi
