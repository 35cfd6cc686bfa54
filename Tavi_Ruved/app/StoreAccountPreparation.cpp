/*
 * Forwards a sign-in's account preparation straight to the data store's own coroutine.
 */
#include "Tavi_Ruved/app/StoreAccountPreparation.h"

#include "Tavi_Ruved/account/store/AppDataStore.h"

namespace tavi {

QCoro::Task<> StoreAccountPreparation::prepareAccount(QString uid, QString idToken)
{
    return m_store.prepareAccount(std::move(uid), std::move(idToken));
}

} // namespace tavi
