#pragma once

#include "Tavi_Ruved/account/store/FirestoreClient.h"
#include "Tavi_Ruved/account/store/UnsavedWritesJournal.h"
#include "Tavi_Ruved/services/AppDataStoreInterface.h"
#include "Tavi_Ruved/services/AuthManagerInterface.h"
#include "Tavi_Ruved/services/RuvedNote.h"
#include "Tavi_Ruved/services/TaviPhrase.h"
#include "Tavi_Ruved/services/UserStats.h"
#include "platform/core/Tasks.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace tavi {

// The signed-in user's notes, phrases, dictionary terms and statistics, mirrored from
// the cloud documents and published to the screens and the dictation engine. One
// instance for the life of the process, main thread only.
//
// Everything the store publishes belongs to one account. Work that finishes after a
// sign-out or a change of account (reset() and every change of the session's user
// start a new generation) publishes nothing and saves nothing, so one account's data
// never reaches another's screens or documents. Library edits run one after another,
// each on a fresh read of the settings document, so quick edits never undo each other.
//
// A note has one write on its way at a time, and the latest text is what is written: an
// older text can never arrive after a newer one. Until the service has taken the latest,
// the note's write stays pending; a failed one is retried after a growing pause (at once
// when the note is edited again) and reported in noteWriteFailure() until that note's
// write succeeds. A new note from the notes screen whose creation fails is kept the same
// way: listed under a pending id until the service has created it. Reads of the notes
// show pending texts rather than the service's older ones, and never undo what the
// service took from this app while they were on their way. Every note write the service
// has not taken, a first try still on its way included, is in the account's journal on
// disk within a moment while the app runs, and is out of it as soon as it is taken;
// quitting waits a while for what is on its way and keeps what did not get through there
// too; the next launch sends it once the account is signed in.
class AppDataStore : public engine::AppDataStoreInterface {
    Q_OBJECT
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)

public:
    static inline const std::vector<std::chrono::milliseconds> kUserDocumentWaits{
        std::chrono::milliseconds(250),  std::chrono::milliseconds(400),  std::chrono::milliseconds(650),
        std::chrono::milliseconds(1000), std::chrono::milliseconds(1500), std::chrono::milliseconds(2000),
        std::chrono::milliseconds(2500)};
    static inline const std::vector<std::chrono::milliseconds> kStatsRefreshWaits{
        std::chrono::milliseconds(80), std::chrono::milliseconds(350), std::chrono::milliseconds(900)};
    static constexpr std::chrono::milliseconds kNoteRetryFirst = std::chrono::seconds(2);
    static constexpr std::chrono::milliseconds kNoteRetryLongest = std::chrono::seconds(60);
    static constexpr std::chrono::milliseconds kQuitWriteWait = std::chrono::seconds(5);
    static constexpr std::chrono::milliseconds kJournalDelay = std::chrono::milliseconds(500);

    struct Options {
        // Between the reads of a user document that does not exist yet; one read more
        // than there are waits.
        std::vector<std::chrono::milliseconds> userDocumentWaits = kUserDocumentWaits;
        // Before each statistics read after a dictation.
        std::vector<std::chrono::milliseconds> statsRefreshWaits = kStatsRefreshWaits;
        // The clock that the month of a dictation is taken from; the current time when empty.
        std::function<QDateTime()> now;
        // The pause before a failed note write is sent again, doubled after each further
        // failure up to the longest.
        std::chrono::milliseconds noteRetryFirst = kNoteRetryFirst;
        std::chrono::milliseconds noteRetryLongest = kNoteRetryLongest;
        // How long quitting waits for the writes on their way.
        std::chrono::milliseconds quitWriteWait = kQuitWriteWait;
        // Where what quitting could not write is kept; UnsavedWritesJournal's default when empty.
        QString journalDirectory;
        // How soon the journal follows a failed note write while the app runs.
        std::chrono::milliseconds journalDelay = kJournalDelay;
    };

    // The latest failed write of a note that has not been written since.
    struct NoteWriteFailure {
        QString noteID;
        bool deletion = false;
        QString message;
        // A kept new note the service refused for good: it stays kept, and is sent again
        // only when it is edited.
        bool refused = false;
        bool operator==(const NoteWriteFailure &) const = default;
    };

    struct Credentials {
        QString uid;
        QString idToken;
    };

    // Neither the client nor the authentication manager is owned; both outlive the store.
    AppDataStore(FirestoreClient *client, engine::AuthManagerInterface *auth, QObject *parent = nullptr);
    AppDataStore(FirestoreClient *client, engine::AuthManagerInterface *auth, Options options,
                 QObject *parent = nullptr);
    ~AppDataStore() override;

    // Newest first as loaded; a created note is put first.
    QList<RuvedNote> notes() const { return m_notes; }
    // By ascending sortOrder, as read.
    QList<TaviPhrase> phrases() const { return m_phrases; }
    QStringList dictionary() const override { return m_dictionary; }
    UserStats stats() const override { return m_stats; }
    // An account preparation or a full reload is running.
    bool isLoading() const { return m_isLoading; }
    // The text of the last failed reload or library edit.
    std::optional<QString> errorMessage() const { return m_errorMessage; }
    // The user whose account preparation last completed.
    std::optional<QString> preparedUID() const { return m_preparedUID; }
    // Note creations on their way, and changes, deletions and kept new notes the service
    // has not taken yet.
    bool hasPendingNoteWrites() const { return !m_creations.isEmpty() || !m_noteWrites.isEmpty(); }
    // The id a new note is listed under until the service has created it.
    static bool isPendingNoteID(const QString &id);
    // The service's id of a kept new note once it has been created.
    std::optional<QString> createdNoteID(const QString &pendingID) const;
    std::optional<NoteWriteFailure> noteWriteFailure() const;
    // Each note's latest failed write, oldest first.
    QList<NoteWriteFailure> noteWriteFailures() const { return m_noteWriteFailures; }
    // The pause before the next attempt after `failures` failed ones.
    static std::chrono::milliseconds noteRetryDelay(int failures, std::chrono::milliseconds first,
                                                    std::chrono::milliseconds longest);

    // Session completion awaits this after every sign-in and restoring refresh, before
    // the session is published: waits for the user document, then loads statistics,
    // notes and library with the given credentials. A failure publishes nothing.
    QCoro::Task<> prepareAccount(QString uid, QString idToken);
    // The user document's statistics once it exists: eight reads at most, the waits of
    // Options::userDocumentWaits apart.
    QCoro::Task<UserStats> waitForUserDocument(QString uid, QString idToken);

    // The signed-in uid and a valid token, or FirestoreClientError::notSignedIn.
    QCoro::Task<Credentials> requireCredentials();

    // For the main window when it shows a signed-in user: a full reload for a user not
    // prepared here, else a quiet statistics refresh. Returns at once.
    void prepareForCurrentUser();
    // Reads notes, library and statistics again unless a load is running. Returns at once.
    void reload();

    // The trimmed text as a new note, put first. An empty text throws
    // TaviBackendError::emptyResult() without a request.
    QCoro::Task<RuvedNote> createNote(QString text) override;
    // createNote() for the notes screen: a creation that fails while the account stays
    // signed in, for a reason that sending again may mend, is kept. The note is then
    // listed first under a pending id with that failure, retried like a note write, and
    // returned as it is listed; later edits of it go into its creation. One the service
    // refuses for good is thrown, unless `keepRefused` says nobody is left to show that
    // beside the text, or the app is quitting: it is then kept as a refused note
    // (NoteWriteFailure::refused).
    QCoro::Task<RuvedNote> saveNewNote(QString text, std::function<bool()> keepRefused = {});
    // Adds the recording's whole seconds to this month's count at once and refreshes the
    // statistics from the user document shortly after.
    void recordDictation(QString text, double audioSeconds) override;
    void startStatsRefresh();

    // Edits change the published state first where the table of each says so and do their
    // cloud work in the background. A failed note write is reported in noteWriteFailure()
    // alone, the notes screen's banner: it is retried, and a shared message would outlast
    // it. A failed library edit is reported in errorMessage().
    void updateNote(const RuvedNote &note, const QString &text);
    void deleteNote(const RuvedNote &note);
    void addPhrase(const QString &text);
    void addTerm(const QString &term);
    void deletePhrase(const TaviPhrase &phrase);
    void deleteTerm(const QString &term);
    void refreshLibrary();
    // Empties the store at sign-out; work still running for the old account is dropped,
    // retries stop, and the account's journal of unsaved writes is deleted.
    void reset();

    // For quitting: asks the screens for their last edits (finishingWrites()), sends the
    // writes that wait for a retry at once, and waits up to Options::quitWriteWait for
    // note, phrase and dictionary writes. What did not get through is kept in the signed-in
    // account's journal. Runs the event loop meanwhile.
    void finishPendingWrites();
    // For the process's last words when it ends without the quit above (Qt ends it from
    // within the event loop once the X server is gone, even while finishPendingWrites()
    // waits): asks the screens for the edits they have not handed over
    // (keepingUnsentEdits(), which they answer at once), and writes the signed-in
    // account's journal now with every note write the service has not taken and the
    // library edits not yet saved. From then on nothing is sent: it turns no event loop,
    // starts no timer and makes no request. What finishPendingWrites() already took is
    // kept once.
    void keepUnsentWritesAtExit();
    // The new note `text`, kept but not sent, for keepingUnsentEdits(): it goes with the
    // journal. When `creationText` is the text of a creation still on its way, the new
    // text takes its place there, so the note is not kept twice.
    void keepNewNoteUnsent(const QString &text, const QString &creationText);

    // The stored terms, then the published ones that are new, each trimmed, blanks and
    // case-insensitive repeats dropped (the first form wins).
    static QStringList mergeTerms(const QStringList &stored, const QStringList &published);

    // What a sign-out would throw away now, for the question before it. Notes whose
    // creation, change or deletion the service has not taken, each counted once; a kept
    // new note deleted before it was ever created loses nothing and is not counted.
    int unsavedNoteCount() const;
    // This account's phrase and dictionary edits queued or running; a refresh only reads.
    int unsavedLibraryEditCount() const;

Q_SIGNALS:
    void notesChanged();
    void phrasesChanged();
    void isLoadingChanged();
    void errorMessageChanged();
    void pendingNoteWritesChanged();
    void noteWriteFailureChanged();
    // A kept new note was created and is listed under its own id from now on.
    void pendingNoteCreated(const QString &pendingID, const QString &noteID);
    // An add of a phrase or term failed; `text` is the trimmed text it was asked for.
    void libraryAddFailed(const QString &text);
    // Quitting is about to wait for the writes: edits not yet handed over go now.
    void finishingWrites();
    // The app ends at once: an edit not yet handed over is handed over now, before this
    // returns, to be kept rather than sent (keepNewNoteUnsent() for a new note). Connect
    // it directly: no event is processed any more.
    void keepingUnsentEdits();
    // A write started or stopped (sending, pausing, or given up for now).
    void writeActivityChanged();

private:
    // Counts one note creation for as long as it lives.
    class NoteCreation;
    // One read of the note list, from its request to its publication.
    class NoteRead;
    enum class LibraryEditKind { addPhrase, deletePhrase, addTerm, deleteTerm, refresh, restore };
    struct LibraryEdit {
        LibraryEditKind kind;
        QString text;                 // the trimmed text to add, or the term to delete
        TaviPhrase phrase;            // the phrase to delete
        quint64 generation;           // of the account the edit was asked for
        QString uid;                  // that account's user, empty when nobody was signed in
        UnsavedWrites::Library lists; // restore: the whole library to write
        quint64 sequence = 0;
    };
    // The write a note is waiting for.
    struct NoteWriteEntry {
        RuvedNote note; // the text to write, or the note to delete
        bool remove = false;
        bool create = false;    // a kept new note, listed under a pending id
        quint64 version = 0;    // of the latest edit
        bool running = false;   // a writer works on it, sending or pausing before a retry
        bool refused = false;   // a kept new note refused for good: sent again once edited
        int failures = 0;       // in a row, for the pause
        CancellationToken wake; // cuts the pause short
        // An edit's: the text the service holds as far as this app knows, which a read
        // older than the write lists.
        QString held;
    };
    // A note write the service took while a read of the list was on its way.
    struct TakenNoteWrite {
        enum class Kind { create, update, remove };
        quint64 count; // m_takenNoteWrites once taken
        Kind kind;
        QString id;
        QString text; // what was created or written
    };
    // What a task remembers of the account it works for.
    struct Ticket {
        quint64 generation;
        QString uid;
    };

    QDateTime now() const;
    QString signedInUID() const;
    bool isCurrent(const Ticket &ticket) const;
    quint64 startLoading();
    void finishLoading(quint64 run);
    void setNotes(QList<RuvedNote> notes);
    void setPhrases(QList<TaviPhrase> phrases);
    void setDictionary(QStringList dictionary);
    void setStats(const UserStats &stats);
    void setIsLoading(bool loading);
    void setErrorMessage(std::optional<QString> message);
    // Marks the published data as the account of `uid`; when it belonged to another one,
    // empties it and starts a new generation.
    void takeDataFor(const QString &uid);
    void sessionChanged();

    QCoro::Task<> reloadTask(quint64 run, CancellationToken cancel);
    QCoro::Task<> refreshStatsOnce(QString uid, quint64 generation);
    QCoro::Task<> statsRefreshTask(QString uid, quint64 generation, CancellationToken cancel);
    // `held`: the note's text before this edit, kept when no write of the note waits yet.
    void queueNoteWrite(RuvedNote note, bool remove, const QString &held = {});
    // Lists `note` under a pending id and keeps creating it; after a pause when it has failed,
    // and only once edited when the service refused it for good.
    RuvedNote keepNewNote(const QString &text, const QDateTime &createdAt, const std::optional<QString> &failure,
                          bool refused = false);
    void startNoteWriter(const QString &id, bool pauseFirst);
    QCoro::Task<> noteWriter(QString id, quint64 generation, QString uid, bool pauseFirst);
    // The kept new note `pendingID` became `created`.
    void adoptCreatedNote(const QString &pendingID, const RuvedNote &created);
    void dropNoteWrites();
    void recordNoteWriteFailure(const QString &id, bool deletion, const QString &message, bool refused = false);
    void clearNoteWriteFailure(const QString &id);
    void pendingNoteWritesMayHaveChanged();
    // The loaded notes with the pending writes' texts and deletions applied.
    QList<RuvedNote> withPendingNoteWrites(QList<RuvedNote> notes) const;
    // The service made, changed or deleted a note; a read that began before cannot know it.
    void noteWriteTaken(TakenNoteWrite::Kind kind, const QString &id, const QString &text);
    bool writesSettled() const;
    // The library edits asked of `uid` in this account that are not saved yet: running or
    // queued, and while quitting those whose last try failed. Oldest first.
    QList<LibraryEdit> unsavedLibraryEdits(const QString &uid) const;
    // Saves or deletes the journal of `uid` after what is still unsaved.
    void keepUnsavedWrites(const QString &uid, const QList<LibraryEdit> &unsavedLibraryEdits);
    QString journalDirectory() const;
    void loadJournal(const QString &uid);
    void replayJournal();
    // Every note write not yet taken is on disk within Options::journalDelay, and the
    // journal follows what is taken while it is there.
    void journalSoon();
    void journalNow();
    // A write was taken: a journal on disk no longer holds it from now on, so that a crash
    // never sends it again (a creation would make a second note).
    void journalTaken();
    // The lists a library edit saves, made from `phrases` and `dictionary`; false when it saves nothing.
    bool applyLibraryEdit(const LibraryEdit &edit, QList<TaviPhrase> &phrases, QStringList &dictionary,
                          const QStringList &published) const;
    void runLibraryEdit(const QString &rawText, LibraryEditKind kind);
    void enqueueLibraryEdit(LibraryEdit edit);
    QCoro::Task<> runLibraryQueue();
    QCoro::Task<> performLibraryEdit(LibraryEdit edit);

    QPointer<FirestoreClient> m_client;
    QPointer<engine::AuthManagerInterface> m_auth;
    Options m_options;

    QList<RuvedNote> m_notes;
    QList<TaviPhrase> m_phrases;
    QStringList m_dictionary;
    UserStats m_stats;
    bool m_isLoading = false;
    std::optional<QString> m_errorMessage;
    std::optional<QString> m_preparedUID;

    quint64 m_generation = 0;
    QString m_dataUID;    // whose data is published; empty after reset
    QString m_sessionUID; // the session's user as last seen
    quint64 m_loadingRuns = 0;
    quint64 m_loadingRun = 0; // the preparation or reload that set isLoading
    CancellationToken m_reloadCancel;
    std::optional<CancellationToken> m_statsRefresh;
    QList<LibraryEdit> m_libraryQueue;
    bool m_libraryQueueRunning = false;
    std::optional<LibraryEdit> m_libraryRunning;
    quint64 m_librarySequence = 0;
    QList<LibraryEdit> m_libraryAtQuit; // what quitting found asked and not yet saved
    QList<quint64> m_libraryFailedWhileFinishing;

    struct CreationText {
        QString text;
        QString uid;
        quint64 generation;
    };
    QHash<quint64, CreationText> m_creations; // the creations on their way
    quint64 m_creationKeys = 0;
    QHash<QString, QString> m_createdNoteIDs;    // kept new notes created since, by pending id
    quint64 m_takenNoteWrites = 0;               // note writes the service took for this run
    QList<TakenNoteWrite> m_takenWhileRead;      // those taken while a read was on its way
    int m_noteReads = 0;                         // reads of the note list on their way
    QHash<QString, NoteWriteEntry> m_noteWrites; // by note id
    quint64 m_noteWriteVersions = 0;
    QList<NoteWriteFailure> m_noteWriteFailures; // oldest first, at most one per note
    bool m_lastPendingNoteWrites = false;
    bool m_finishing = false;
    bool m_exiting = false; // the process ends without its event loop: nothing is sent

    std::optional<UnsavedWrites> m_journalToReplay;
    QString m_journalLoadedFor; // whose journal this run has read
    QString m_journalOnDisk;    // whose journal this run has written and not yet removed
    QTimer *m_journalTimer = nullptr;
};

} // namespace tavi
