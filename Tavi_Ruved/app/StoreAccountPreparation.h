#pragma once

#include "Tavi_Ruved/account/AccountPreparation.h"

namespace tavi {

class AppDataStore;

// A sign-in's account preparation done by the data store.
class StoreAccountPreparation : public AccountPreparation {
public:
    // The store must outlive this object.
    explicit StoreAccountPreparation(AppDataStore &store) : m_store(store) {}

    QCoro::Task<> prepareAccount(QString uid, QString idToken) override;

private:
    AppDataStore &m_store;
};

} // namespace tavi
