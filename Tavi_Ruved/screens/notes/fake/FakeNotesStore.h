#pragma once

#include "Tavi_Ruved/screens/notes/NotesStore.h"

#include <QDateTime>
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
    QCoro::Task<RuvedNote> createNote(QString text) override;
    void updateNote(const RuvedNote &note, const QString &text) override;
    void deleteNote(const RuvedNote &note) override;
    bool hasPendingWrites() const override { return m_pendingWrites > 0 || m_creating > 0; }
    std::optional<WriteFailure> writeFailure() const override { return m_failure; }
    void setWriteFailure(std::optional<WriteFailure> failure);

    void setNotes(QList<RuvedNote> notes);

    // While set, createNote() waits for completeCreation() or failCreation().
    bool holdCreations = false;
    // While set, each update and deletion stays a pending write until finishWrites().
    bool holdWrites = false;
    QDateTime now = QDateTime::currentDateTime();

    qsizetype pendingCreations() const { return m_held.size(); }
    void completeCreation();
    void failCreation(const QString &message);
    void finishWrites();

    // Every call, in order: the trimmed text asked for, the (id, text) updated, the id deleted.
    QStringList creations;
    QList<QPair<QString, QString>> updates;
    QStringList deletions;

private:
    class Held;

    QList<RuvedNote> m_notes;
    QList<std::shared_ptr<Held>> m_held;
    int m_nextId = 1;
    int m_pendingWrites = 0;
    // Held creations until they return, which is after their release is signalled.
    int m_creating = 0;
    std::optional<WriteFailure> m_failure;
};

} // namespace tavi::screens
