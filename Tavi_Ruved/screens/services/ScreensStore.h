#pragma once

#include "Tavi_Ruved/services/RuvedNote.h"
#include "Tavi_Ruved/services/UserStats.h"
#include "Tavi_Ruved/screens/services/PhraseRow.h"

#include <QList>
#include <QObject>
#include <QStringList>

#include <QCoroTask>

#include <optional>

namespace tavi::screens {

// What logging out would throw away: the account's writes the service has not taken.
struct PendingWrites {
    // Notes with a creation, change or deletion on its way or waiting for a retry.
    int notes = 0;
    // Phrase and dictionary edits queued or running.
    int libraryEdits = 0;

    bool isEmpty() const { return notes == 0 && libraryEdits == 0; }
    bool operator==(const PendingWrites &) const = default;
};

// The signed-in user's notes, library and figures as the screens read and change them.
// The store publishes every change through the signals; operations that fail set the
// error message rather than throwing. Main thread only.
class ScreensStore : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Newest first.
    virtual QList<RuvedNote> notes() const = 0;
    virtual QList<PhraseRow> phrases() const = 0;
    virtual QStringList dictionary() const = 0;
    virtual UserStats stats() const = 0;
    virtual bool isLoading() const = 0;
    virtual std::optional<QString> errorMessage() const = 0;
    virtual PendingWrites pendingWrites() const = 0;

    // Loading on, the message cleared, both published: what a refresh button does before
    // it starts the reload.
    virtual void beginReload() = 0;
    // Reloads everything; ends with loading off, the message set on a failure. Throws nothing.
    virtual QCoro::Task<> reloadAll() = 0;
    // Clears everything the store holds for the user and stops its background work.
    virtual void reset() = 0;

    virtual QCoro::Task<> refreshLibrary() = 0;
    // Return at once: the store trims, ignores an empty text, and saves in the background.
    virtual void addPhrase(QString text) = 0;
    virtual void addTerm(QString text) = 0;
    virtual QCoro::Task<> deletePhrase(PhraseRow phrase) = 0;
    virtual QCoro::Task<> deleteTerm(QString term) = 0;

    // The refresh buttons' shared body. A reload already running (from either button)
    // makes it do nothing and answer false.
    bool requestReload();

Q_SIGNALS:
    void notesChanged();
    void phrasesChanged();
    void dictionaryChanged();
    void statsChanged();
    void isLoadingChanged();
    void errorMessageChanged();
    // An add of a phrase or term failed (the error message says why); `text` is the
    // trimmed text it was asked for.
    void addFailed(const QString &text);
    // Writes started or settled: pendingWrites() may read otherwise. Emitted while the
    // store is still at work, so a reader looks once the current event is done.
    void pendingWritesChanged();
};

// The local calendar day of `moment` as the figures are keyed: "2026-12-12".
QString dayKey(const QDateTime &moment);

} // namespace tavi::screens
