#pragma once

#include "Tavi_Ruved/screens/services/ScreensStore.h"
#include "Tavi_Ruved/screens/services/fake/PendingCall.h"

#include <QPointer>

namespace tavi::screens {

// The user's data in memory. Every call is written to the log (and to `journal` when
// set, shared with other fakes to see the order of calls across them). While held, the
// asynchronous calls wait until the test settles them, with or without a failure; a
// failure sets the error message as the store does.
class FakeScreensStore : public ScreensStore {
    Q_OBJECT
public:
    using ScreensStore::ScreensStore;

    QList<RuvedNote> notes() const override { return m_notes; }
    QList<PhraseRow> phrases() const override { return m_phrases; }
    QStringList dictionary() const override { return m_dictionary; }
    UserStats stats() const override { return m_stats; }
    bool isLoading() const override { return m_loading; }
    std::optional<QString> errorMessage() const override { return m_error; }
    PendingWrites pendingWrites() const override { return m_pendingWrites; }

    void beginReload() override;
    QCoro::Task<> reloadAll() override;
    void reset() override;
    QCoro::Task<> refreshLibrary() override;
    void addPhrase(QString text) override;
    void addTerm(QString text) override;
    QCoro::Task<> deletePhrase(PhraseRow phrase) override;
    QCoro::Task<> deleteTerm(QString term) override;

    // What the store publishes, set by the test.
    void setNotes(QList<RuvedNote> notes);
    void setPhrases(QList<PhraseRow> phrases);
    void setDictionary(QStringList terms);
    void setStats(UserStats stats);
    void setLoading(bool loading);
    void setErrorMessage(std::optional<QString> message);
    // Dropped by reset(), as the store drops its writes at sign-out.
    void setPendingWrites(PendingWrites writes);

    void hold(bool held) { m_held = held; }
    // The calls waiting, oldest first.
    int pendingCount() const;
    // Settles the oldest waiting call.
    void settleNext(std::optional<QString> failure = std::nullopt);
    // The adds fail with this message from now on; none lets them through again.
    void failAddsWith(std::optional<QString> message) { m_addFailure = std::move(message); }

    QStringList calls;
    QStringList *journal = nullptr;

private:
    void record(const QString &call);
    // Waits while held; answers the failure the call was settled with.
    QCoro::Task<std::optional<QString>> wait(QString what);

    QList<RuvedNote> m_notes;
    QList<PhraseRow> m_phrases;
    QStringList m_dictionary;
    UserStats m_stats;
    bool m_loading = false;
    std::optional<QString> m_error;
    PendingWrites m_pendingWrites;
    bool m_held = false;
    std::optional<QString> m_addFailure;
    QList<QPointer<PendingCall>> m_pending;
};

} // namespace tavi::screens
