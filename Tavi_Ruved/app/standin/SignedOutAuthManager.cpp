/*
 * Refuses every account request: an identity token fails as needing sign-in, and an Apple callback
 * fails with a plain runtime error.
 */
#include "Tavi_Ruved/app/standin/SignedOutAuthManager.h"

#include "Tavi_Ruved/dictation/services/TaviBackendError.h"

#include <stdexcept>

namespace tavi {

QCoro::Task<QString> SignedOutAuthManager::validIDToken()
{
    throw TaviBackendError::authRequired();
    co_return QString();
}

QCoro::Task<> SignedOutAuthManager::handleAppleCallback(QUrl url)
{
    Q_UNUSED(url)
    throw std::runtime_error("Sign-in is not available in this build.");
    co_return;
}

} // namespace tavi
