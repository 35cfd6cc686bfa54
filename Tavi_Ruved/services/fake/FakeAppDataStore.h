/*
 * An in-memory app data store for tests. It serves the stats and dictionary a test sets, keeps
 * every recorded dictation and created note for the test to inspect, and can be told to fail note
 * creation with a chosen text.
 */
#pragma once

#include "Tavi_Ruved/services/AppDataStoreInterface.h"

#include <QList>

namespace tavi {

class FakeAppDataStore : public engine::AppDataStoreInterface {
    Q_OBJECT
public:
    // One recordDictation() call, kept exactly as it was received.
    struct RecordedDictation {
        QString text;
        double audioSeconds = 0;

        bool operator==(const RecordedDictation &) const = default;
    };

    using engine::AppDataStoreInterface::AppDataStoreInterface;

    UserStats stats() const override { return m_stats; }
    QStringList dictionary() const override { return m_dictionary; }
    void recordDictation(QString text, double audioSeconds) override;
    // Notes get the ids "note-1", "note-2", ... in creation order.
    QCoro::Task<RuvedNote> createNote(QString text) override;

    void setStats(const UserStats &stats);
    void setDictionary(const QStringList &terms);
    // createNote() fails with this text from now on, after the empty-text check.
    void failCreateNoteWith(std::optional<QString> message) { m_createNoteFailure = std::move(message); }

    QList<RecordedDictation> recordedDictations() const { return m_recorded; }
    QList<RuvedNote> notes() const { return m_notes; }

private:
    // Returned as given to setStats(); default-constructed until then.
    UserStats m_stats;
    QStringList m_dictionary;
    // Empty means createNote() succeeds once its text is non-blank.
    std::optional<QString> m_createNoteFailure;
    QList<RecordedDictation> m_recorded;
    // Newest first, since createNote() prepends each note.
    QList<RuvedNote> m_notes;
};

} // namespace tavi
