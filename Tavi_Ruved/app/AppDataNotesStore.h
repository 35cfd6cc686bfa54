/*
 * Declares the notes screen's store interface implemented over the account's data store. Every
 * operation overrides that interface and forwards to the data store.
 */
#pragma once

#include "Tavi_Ruved/screens/notes/NotesStore.h"

namespace tavi {

class AppDataStore;

// The notes screen's view of the account's data store, which must outlive it.
class AppDataNotesStore : public screens::NotesStore {
    Q_OBJECT
public:
    explicit AppDataNotesStore(AppDataStore &store, QObject *parent = nullptr);

    QList<RuvedNote> notes() const override;
    QCoro::Task<RuvedNote> createNote(QString text, std::function<bool()> shown) override;
    void updateNote(const RuvedNote &note, const QString &text) override;
    void deleteNote(const RuvedNote &note) override;
    void keepNewNoteUnsent(const QString &text, const QString &creationText) override;
    std::optional<QString> createdNoteID(const QString &pendingID) const override;
    bool hasPendingWrites() const override;
    std::optional<WriteFailure> writeFailure() const override;
    std::optional<QString> refusal(const QString &noteID) const override;

private:
    // A reference, so the adapter is bound to one store for its whole life, and nothing here
    // checks that the store still exists.
    AppDataStore &m_store;
};

} // namespace tavi
