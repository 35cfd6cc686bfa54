/*
 * Fails every cloud shortcut read and write as needing sign-in, whatever user, shortcuts or token
 * are given.
 */
#include "Tavi_Ruved/app/standin/SignedOutShortcutSettings.h"

#include "Tavi_Ruved/dictation/services/TaviBackendError.h"

namespace tavi {

QCoro::Task<FirestoreShortcutSettings::ShortcutSettings>
SignedOutShortcutSettings::fetchShortcutSettings(QString uid, QString idToken)
{
    Q_UNUSED(uid)
    Q_UNUSED(idToken)
    throw TaviBackendError::authRequired();
    // The unreachable co_return makes each function a coroutine, so the thrown error reaches
    // whoever awaits the task rather than the caller.
    co_return ShortcutSettings{};
}

QCoro::Task<> SignedOutShortcutSettings::saveShortcutSettings(QString uid, QString globalShortcut,
                                                              QString instructionShortcut, QString idToken)
{
    Q_UNUSED(uid)
    Q_UNUSED(globalShortcut)
    Q_UNUSED(instructionShortcut)
    Q_UNUSED(idToken)
    throw TaviBackendError::authRequired();
    co_return;
}

} // namespace tavi
