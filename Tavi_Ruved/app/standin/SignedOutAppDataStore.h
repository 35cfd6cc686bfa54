#pragma once

#include "Tavi_Ruved/dictation/services/AppDataStore.h"

namespace tavi {

// The user's data until the store is built: nothing stored, nothing to save into.
class SignedOutAppDataStore : public engine::AppDataStore {
    Q_OBJECT
public:
    using engine::AppDataStore::AppDataStore;

    UserStats stats() const override { return {}; }
    QStringList dictionary() const override { return {}; }
    void recordDictation(QString text, double audioSeconds) override;
    QCoro::Task<RuvedNote> createNote(QString text) override;
};

} // namespace tavi
