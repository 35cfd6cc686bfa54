#pragma once

#include "Tavi_Ruved/screens/notes/NotesStore.h"

#include <QDateTime>
#include <QHash>
#include <QPair>

#include <memory>
#include <optional>

namespace tavi::screens {

// Notes in memory. Creations and writes can be held until the test lets them finish.
class FakeNotesStore : public NotesStore {
    Q_OBJECT
public:
    using NotesStore::NotesStore;
    ~FakeNotesStore() override;

    QList<RuvedNote> notes() const override { return m_notes; }
    // New notes get the ids "note-1", "note-2", ... and the creation time `now`.
    QCoro::Task<RuvedNote> createNote(QString text, std::function<bool()> shown) override;
    void updateNote(const RuvedNote &note, const QString &text) override;
    void deleteNote(const RuvedNote &note) override;
    void keepNewNoteUnsent(const QString &text, const QString &creationText) override;
    std::optional<QString> createdNoteID(const QString &pendingID) const override;
    bool hasPendingWrites() const override { return m_pendingWrites > 0 || m_creating > 0 || !m_kept.isEmpty(); }
    std::optional<WriteFailure> writeFailure() const override { return m_failure; }
    std::optional<QString> refusal(const QString &noteID) const override;
    // The service refused the kept new note `noteID` for good; nothing clears it.
    void setRefusal(const QString &noteID, const QString &message);
    void setWriteFailure(std::optional<WriteFailure> failure);

    void setNotes(QList<RuvedNote> notes);

    // While set, createNote() waits for completeCreation() or failCreation().
    bool holdCreations = false;
    // While set, each update and deletion stays a pending write until finishWrites().
    bool holdWrites = false;
    QDateTime now = QDateTime::currentDateTime();

    qsizetype pendingCreations() const { return m_held.size(); }
    void completeCreation();
    // The held creation fails and is kept, as the store keeps what it may still create:
    // listed first as "pending-1", "pending-2", ..., with the failure as its write failure.
    void failCreation(const QString &message);
    // The held creation fails with nothing kept: its error is thrown.
    void refuseCreation(const QString &message);
    // The oldest kept new note is created: listed under a new note id from now on.
    void createKeptNote();
    void finishWrites();

    // Every call, in order: the trimmed text asked for, the (id, text) updated, the id deleted.
    QStringList creations;
    QList<QPair<QString, QString>> updates;
    QStringList deletions;
    // (text, creation text) of every new note kept unsent.
    QList<QPair<QString, QString>> keptUnsent;

private:
    class Held;

    QList<RuvedNote> m_notes;
    QList<std::shared_ptr<Held>> m_held;
    QStringList m_kept;
    QHash<QString, QString> m_created;
    int m_nextPending = 1;
    int m_nextId = 1;
    int m_pendingWrites = 0;
    // Held creations until they return, which is after their release is signalled.
    int m_creating = 0;
    std::optional<WriteFailure> m_failure;
    QHash<QString, QString> m_refusals;
};

} // namespace tavi::screens
