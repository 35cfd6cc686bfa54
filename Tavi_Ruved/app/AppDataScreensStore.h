#pragma once

#include "Tavi_Ruved/screens/services/ScreensStore.h"

namespace tavi {

class AppDataStore;

// The screens' view of the account's data store. The store must outlive it; a reload
// still waiting when this object goes away only waits on the store.
class AppDataScreensStore : public screens::ScreensStore {
    Q_OBJECT
public:
    explicit AppDataScreensStore(AppDataStore &store, QObject *parent = nullptr);

    QList<RuvedNote> notes() const override;
    QList<screens::PhraseRow> phrases() const override;
    QStringList dictionary() const override;
    UserStats stats() const override;
    bool isLoading() const override;
    std::optional<QString> errorMessage() const override;
    screens::PendingWrites pendingWrites() const override;

    void beginReload() override;
    QCoro::Task<> reloadAll() override;
    void reset() override;

    // The store queues library edits and reports their failures in its message, so
    // these return once the edit is queued.
    QCoro::Task<> refreshLibrary() override;
    void addPhrase(QString text) override;
    void addTerm(QString text) override;
    QCoro::Task<> deletePhrase(screens::PhraseRow phrase) override;
    QCoro::Task<> deleteTerm(QString term) override;

private:
    AppDataStore &m_store;
};

} // namespace tavi
