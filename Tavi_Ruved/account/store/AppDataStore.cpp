#include "Tavi_Ruved/account/store/AppDataStore.h"

#include "Tavi_Ruved/account/store/FirestoreClientError.h"
#include "Tavi_Ruved/services/TaviBackendError.h"
#include "platform/core/DayKey.h"
#include "platform/core/EventLog.h"

#include <QDateTime>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>

Q_LOGGING_CATEGORY(lcStore, "tavi.store")

using namespace Qt::StringLiterals;

namespace tavi {

namespace {

QString describe(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return u"Firestore request failed."_s;
    }
}

bool sameTerm(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Whole seconds of a recording, halves away from zero; nothing for a negative or
// unreadable duration, and never more than the count can hold.
qint64 wholeSeconds(double seconds)
{
    if (!std::isfinite(seconds))
        return 0;
    const double rounded = std::round(seconds);
    if (rounded <= 0)
        return 0;
    if (rounded >= 9.2e18)
        return std::numeric_limits<qint64>::max();
    return static_cast<qint64>(rounded);
}

std::runtime_error storeGone()
{
    return std::runtime_error("The data store was closed.");
}

// A failure that sending the same write again cannot mend: the request itself is refused
// (a note deleted elsewhere, a refused id). Transport failures, time-outs, throttling,
// server errors and token trouble pass.
bool isLasting(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const FirestoreClientError &error) {
        if (error.kind() != FirestoreClientError::Kind::http)
            return true;
        const int status = error.status();
        return status >= 400 && status < 500 && status != 401 && status != 408 && status != 429;
    } catch (...) {
        return false;
    }
}

// A deletion of a note that is already gone has done what it was for.
bool isGoneAlready(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const FirestoreClientError &error) {
        return error.isHttp(404);
    } catch (...) {
        return false;
    }
}

} // namespace

class AppDataStore::NoteCreation {
public:
    NoteCreation(AppDataStore *store, const QString &text)
        : m_store(store), m_key(++store->m_creationKeys)
    {
        store->m_creationTexts.insert(m_key, text);
        store->pendingNoteWritesMayHaveChanged();
        Q_EMIT store->writeActivityChanged();
    }
    ~NoteCreation()
    {
        if (!m_store)
            return;
        m_store->m_creationTexts.remove(m_key);
        m_store->pendingNoteWritesMayHaveChanged();
        Q_EMIT m_store->writeActivityChanged();
    }
    Q_DISABLE_COPY_MOVE(NoteCreation)

private:
    QPointer<AppDataStore> m_store;
    quint64 m_key;
};

AppDataStore::AppDataStore(FirestoreClient *client, engine::AuthManagerInterface *auth, QObject *parent)
    : AppDataStore(client, auth, Options(), parent)
{
}

AppDataStore::AppDataStore(FirestoreClient *client, engine::AuthManagerInterface *auth, Options options, QObject *parent)
    : engine::AppDataStoreInterface(parent), m_client(client), m_auth(auth), m_options(std::move(options))
{
    m_sessionUID = signedInUID();
    if (m_auth)
        connect(m_auth, &engine::AuthManagerInterface::sessionChanged, this, &AppDataStore::sessionChanged);
}

AppDataStore::~AppDataStore()
{
    // Running tasks see the store gone and stop; their requests are aborted.
    m_reloadCancel.cancel();
    if (m_statsRefresh)
        m_statsRefresh->cancel();
    for (const NoteWriteEntry &entry : std::as_const(m_noteWrites))
        entry.wake.cancel();
}

QDateTime AppDataStore::now() const
{
    return m_options.now ? m_options.now() : QDateTime::currentDateTime();
}

QString AppDataStore::signedInUID() const
{
    return m_auth ? m_auth->currentUID().value_or(QString()) : QString();
}

bool AppDataStore::isCurrent(const Ticket &ticket) const
{
    return ticket.generation == m_generation && !ticket.uid.isEmpty() && signedInUID() == ticket.uid;
}

void AppDataStore::sessionChanged()
{
    const QString uid = signedInUID();
    if (uid == m_sessionUID)
        return;
    m_sessionUID = uid;
    ++m_generation;
    // The writes belonged to the account that left; nothing of theirs is retried.
    dropNoteWrites();
    replayJournal();
}

void AppDataStore::takeDataFor(const QString &uid)
{
    if (m_dataUID == uid)
        return;
    if (!m_dataUID.isEmpty()) {
        // Nothing of the other account may stay beside this one's data, not even what a
        // failed read would otherwise have left in place.
        ++m_generation;
        setNotes({});
        setPhrases({});
        setDictionary({});
        setStats(UserStats());
    }
    m_dataUID = uid;
}

quint64 AppDataStore::startLoading()
{
    m_loadingRun = ++m_loadingRuns;
    setIsLoading(true);
    return m_loadingRun;
}

void AppDataStore::finishLoading(quint64 run)
{
    // A preparation that started meanwhile owns the flag now.
    if (m_loadingRun == run)
        setIsLoading(false);
}

void AppDataStore::setNotes(QList<RuvedNote> notes)
{
    if (m_notes == notes)
        return;
    m_notes = std::move(notes);
    Q_EMIT notesChanged();
}

void AppDataStore::setPhrases(QList<TaviPhrase> phrases)
{
    if (m_phrases == phrases)
        return;
    m_phrases = std::move(phrases);
    Q_EMIT phrasesChanged();
}

void AppDataStore::setDictionary(QStringList dictionary)
{
    if (m_dictionary == dictionary)
        return;
    m_dictionary = std::move(dictionary);
    Q_EMIT dictionaryChanged();
}

void AppDataStore::setStats(const UserStats &stats)
{
    if (m_stats == stats)
        return;
    m_stats = stats;
    Q_EMIT statsChanged();
}

void AppDataStore::setIsLoading(bool loading)
{
    if (m_isLoading == loading)
        return;
    m_isLoading = loading;
    Q_EMIT isLoadingChanged();
}

void AppDataStore::setErrorMessage(std::optional<QString> message)
{
    if (m_errorMessage == message)
        return;
    m_errorMessage = std::move(message);
    Q_EMIT errorMessageChanged();
}

// ---------------------------------------------------------------- account preparation

QCoro::Task<> AppDataStore::prepareAccount(QString uid, QString idToken)
{
    QPointer<AppDataStore> self(this);
    const quint64 run = startLoading();
    setErrorMessage(std::nullopt);

    std::exception_ptr failure;
    UserStats stats;
    QList<RuvedNote> notes;
    FirestoreClient::Library library;
    try {
        stats = co_await waitForUserDocument(uid, idToken);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        throw storeGone();
    if (!failure && !m_client)
        failure = std::make_exception_ptr(FirestoreClientError::http(0, u"The document database client is gone."_s));
    if (!failure) {
        CancellationToken cancelLibrary;
        QCoro::Task<QList<RuvedNote>> notesRead = m_client->listNotes(uid, idToken);
        QCoro::Task<FirestoreClient::Library> libraryRead = m_client->fetchLibrary(uid, idToken, cancelLibrary);
        try {
            notes = co_await std::move(notesRead);
        } catch (...) {
            failure = std::current_exception();
            cancelLibrary.cancel();
        }
        try {
            library = co_await std::move(libraryRead);
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    }
    if (!self)
        throw storeGone();
    if (failure) {
        finishLoading(run);
        std::rethrow_exception(failure);
    }

    takeDataFor(uid);
    setStats(stats);
    setNotes(withPendingNoteWrites(notes));
    setPhrases(library.phrases);
    setDictionary(library.dictionary);
    m_preparedUID = uid;
    finishLoading(run);
    // What the last run could not write goes out once the account is the signed-in one.
    loadJournal(uid);
    replayJournal();
}

QCoro::Task<UserStats> AppDataStore::waitForUserDocument(QString uid, QString idToken)
{
    QPointer<AppDataStore> self(this);
    const std::vector<std::chrono::milliseconds> waits = m_options.userDocumentWaits;
    for (std::size_t read = 0;; ++read) {
        if (!self || !m_client)
            throw storeGone();
        try {
            const UserStats stats = co_await m_client->fetchUserStats(uid, idToken);
            co_return stats;
        } catch (const FirestoreClientError &error) {
            if (!error.isHttp(404))
                throw;
            if (read >= waits.size())
                throw FirestoreClientError::http(
                    404, u"Tavi Voviz couldn't finish preparing your account. Please try signing in again."_s);
        }
        co_await sleepFor(waits[read]);
    }
}

// ---------------------------------------------------------------- credentials, reload, statistics

QCoro::Task<AppDataStore::Credentials> AppDataStore::requireCredentials()
{
    const QString uid = signedInUID();
    if (uid.isEmpty() || !m_auth)
        throw FirestoreClientError::notSignedIn();
    const QString idToken = co_await m_auth->validIDToken();
    co_return Credentials{uid, idToken};
}

void AppDataStore::prepareForCurrentUser()
{
    const QString current = signedInUID();
    if (m_preparedUID.value_or(QString()) != current) {
        reload();
        return;
    }
    if (current.isEmpty())
        return;
    launch(refreshStatsOnce(current, m_generation), u"stats_refresh"_s);
}

QCoro::Task<> AppDataStore::refreshStatsOnce(QString uid, quint64 generation)
{
    QPointer<AppDataStore> self(this);
    const Ticket ticket{generation, uid};
    if (!isCurrent(ticket) || !m_client)
        co_return;
    try {
        const QString idToken = co_await m_auth->validIDToken();
        if (!self || !isCurrent(ticket) || !m_client)
            co_return;
        const UserStats stats = co_await m_client->fetchUserStats(uid, idToken);
        if (self && isCurrent(ticket)) {
            takeDataFor(uid);
            setStats(stats);
        }
    } catch (...) {
        // A background refresh has nobody to tell; the statistics keep their value.
    }
}

void AppDataStore::reload()
{
    if (m_isLoading)
        return;
    const quint64 run = startLoading();
    setErrorMessage(std::nullopt);
    m_reloadCancel = CancellationToken();
    launch(reloadTask(run, m_reloadCancel), u"store_reload"_s);
}

QCoro::Task<> AppDataStore::reloadTask(quint64 run, CancellationToken cancel)
{
    QPointer<AppDataStore> self(this);
    const quint64 generation = m_generation;
    std::exception_ptr failure;
    Credentials credentials;
    try {
        credentials = co_await requireCredentials();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure || !m_client) {
        if (generation == m_generation)
            setErrorMessage(failure ? describe(failure) : u"Firestore request failed."_s);
        finishLoading(run);
        co_return;
    }

    Ticket ticket{generation, credentials.uid};
    QCoro::Task<QList<RuvedNote>> notesRead = m_client->listNotes(credentials.uid, credentials.idToken, cancel);
    QCoro::Task<FirestoreClient::Library> libraryRead =
        m_client->fetchLibrary(credentials.uid, credentials.idToken, cancel);
    QCoro::Task<UserStats> statsRead = m_client->fetchUserStats(credentials.uid, credentials.idToken, cancel);

    // Each read is awaited in turn; once one fails (or the account changed) the others
    // are cancelled and awaited, and what they bring is dropped.
    bool publishing = true;
    try {
        const QList<RuvedNote> notes = co_await std::move(notesRead);
        if (self && isCurrent(ticket)) {
            takeDataFor(credentials.uid);
            // Taking the data over from another account starts this one's generation.
            ticket.generation = m_generation;
            setNotes(withPendingNoteWrites(notes));
        } else {
            publishing = false;
            cancel.cancel();
        }
    } catch (...) {
        failure = std::current_exception();
        cancel.cancel();
    }
    try {
        const FirestoreClient::Library library = co_await std::move(libraryRead);
        if (publishing && !failure && self && isCurrent(ticket)) {
            setPhrases(library.phrases);
            setDictionary(library.dictionary);
        }
    } catch (...) {
        if (!failure)
            failure = std::current_exception();
        cancel.cancel();
    }
    try {
        const UserStats stats = co_await std::move(statsRead);
        if (publishing && !failure && self && isCurrent(ticket))
            setStats(stats);
    } catch (...) {
        if (!failure)
            failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure && publishing && isCurrent(ticket))
        setErrorMessage(describe(failure));
    finishLoading(run);
}

QCoro::Task<RuvedNote> AppDataStore::createNote(QString text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        throw TaviBackendError::emptyResult();
    const NoteCreation creation(this, trimmed);
    QPointer<AppDataStore> self(this);
    const quint64 generation = m_generation;
    const Credentials credentials = co_await requireCredentials();
    if (!self || !m_client)
        throw storeGone();
    const RuvedNote note = co_await m_client->createNote(credentials.uid, trimmed, credentials.idToken);
    // The note exists in its account either way; it is shown only while that account is.
    if (self && isCurrent(Ticket{generation, credentials.uid})) {
        takeDataFor(credentials.uid);
        QList<RuvedNote> notes = m_notes;
        notes.removeIf([&note](const RuvedNote &other) { return other.id == note.id; });
        notes.prepend(note);
        setNotes(notes);
    }
    co_return note;
}

void AppDataStore::recordDictation(QString text, double audioSeconds)
{
    Q_UNUSED(text); // the word count comes only from the user document
    UserStats stats = m_stats;
    const QString month = monthKey(now());
    if (stats.usageMonth != month) {
        stats.usageMonth = month;
        stats.monthlySeconds = 0;
        stats.overCostBudget = false;
    }
    const qint64 added = wholeSeconds(audioSeconds);
    stats.monthlySeconds = stats.monthlySeconds > std::numeric_limits<qint64>::max() - added
        ? std::numeric_limits<qint64>::max()
        : stats.monthlySeconds + added;
    stats.overCostBudget = stats.monthlySeconds >= UserStats::monthlyCostBudgetSeconds;
    setStats(stats);
    startStatsRefresh();
}

void AppDataStore::startStatsRefresh()
{
    if (m_statsRefresh)
        m_statsRefresh->cancel();
    const QString uid = signedInUID();
    if (uid.isEmpty())
        return;
    m_statsRefresh = CancellationToken();
    launch(statsRefreshTask(uid, m_generation, *m_statsRefresh), u"stats_refresh"_s);
}

QCoro::Task<> AppDataStore::statsRefreshTask(QString uid, quint64 generation, CancellationToken cancel)
{
    QPointer<AppDataStore> self(this);
    Ticket ticket{generation, uid};
    const std::vector<std::chrono::milliseconds> waits = m_options.statsRefreshWaits;
    for (const std::chrono::milliseconds wait : waits) {
        co_await sleepFor(wait, cancel);
        if (cancel.isCancelled() || !self || !isCurrent(ticket) || !m_client || !m_auth)
            co_return;
        try {
            const QString idToken = co_await m_auth->validIDToken();
            if (cancel.isCancelled() || !self || !isCurrent(ticket) || !m_client)
                co_return;
            const UserStats stats = co_await m_client->fetchUserStats(uid, idToken, cancel);
            if (cancel.isCancelled() || !self || !isCurrent(ticket))
                co_return;
            takeDataFor(uid);
            ticket.generation = m_generation;
            setStats(stats);
        } catch (...) {
            // Dropped: the next read may do better.
        }
    }
}

// ---------------------------------------------------------------- edits

void AppDataStore::updateNote(const RuvedNote &note, const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return;
    RuvedNote updated = note;
    updated.text = trimmed;
    QList<RuvedNote> notes = m_notes;
    const auto found = std::find_if(notes.begin(), notes.end(), [&](const RuvedNote &n) { return n.id == note.id; });
    if (found != notes.end()) {
        *found = updated;
        setNotes(notes);
    }
    queueNoteWrite(updated, false);
}

void AppDataStore::deleteNote(const RuvedNote &note)
{
    QList<RuvedNote> notes = m_notes;
    notes.removeIf([&note](const RuvedNote &other) { return other.id == note.id; });
    setNotes(notes);
    queueNoteWrite(note, true);
}

std::chrono::milliseconds AppDataStore::noteRetryDelay(int failures, std::chrono::milliseconds first,
                                                       std::chrono::milliseconds longest)
{
    std::chrono::milliseconds delay = std::min(first, longest);
    for (int i = 1; i < failures && delay < longest; ++i)
        delay = std::min(delay * 2, longest);
    return delay;
}

std::optional<AppDataStore::NoteWriteFailure> AppDataStore::noteWriteFailure() const
{
    if (m_noteWriteFailures.isEmpty())
        return std::nullopt;
    return m_noteWriteFailures.last();
}

void AppDataStore::queueNoteWrite(const RuvedNote &note, bool remove)
{
    const QString uid = signedInUID();
    if (uid.isEmpty()) {
        setErrorMessage(FirestoreClientError::notSignedIn().errorDescription());
        return;
    }
    auto entry = m_noteWrites.find(note.id);
    // A note on its way out stays deleted: a late edit of it must not cancel the deletion.
    if (entry != m_noteWrites.end() && entry->remove && !remove)
        return;
    if (entry == m_noteWrites.end())
        entry = m_noteWrites.insert(note.id, NoteWriteEntry());
    entry->note = note;
    entry->remove = remove;
    entry->version = ++m_noteWriteVersions;
    if (entry->running) {
        // A writer pausing after a failure tries again at once; one sending picks this
        // text up when its request is answered.
        entry->wake.cancel();
    } else {
        entry->running = true;
        launch(noteWriter(note.id, m_generation, uid), remove ? u"note_delete"_s : u"note_update"_s);
        Q_EMIT writeActivityChanged();
    }
    pendingNoteWritesMayHaveChanged();
}

QCoro::Task<> AppDataStore::noteWriter(QString id, quint64 generation, QString uid)
{
    QPointer<AppDataStore> self(this);
    const auto entry = [&]() -> NoteWriteEntry * {
        if (!self || generation != m_generation)
            return nullptr;
        const auto found = m_noteWrites.find(id);
        return found == m_noteWrites.end() ? nullptr : &*found;
    };
    const auto stop = [&](bool written) {
        if (written)
            m_noteWrites.remove(id);
        else if (NoteWriteEntry *current = entry())
            current->running = false;
        pendingNoteWritesMayHaveChanged();
        Q_EMIT writeActivityChanged();
    };

    for (;;) {
        const NoteWriteEntry *current = entry();
        if (!current)
            co_return;
        const RuvedNote note = current->note;
        const bool remove = current->remove;
        const quint64 version = current->version;

        std::exception_ptr failure;
        try {
            const Credentials credentials = co_await requireCredentials();
            if (!entry())
                co_return;
            // The note belongs to the account it was edited in; never send it to another.
            if (credentials.uid != uid || !m_client)
                throw FirestoreClientError::notSignedIn();
            if (remove)
                co_await m_client->deleteNote(uid, note.id, credentials.idToken);
            else
                co_await m_client->updateNote(uid, note, credentials.idToken);
        } catch (...) {
            failure = std::current_exception();
        }
        NoteWriteEntry *now = entry();
        if (!now)
            co_return;
        if (failure && remove && isGoneAlready(failure))
            failure = nullptr;

        if (!failure) {
            clearNoteWriteFailure(id);
            now->failures = 0;
            if (now->version == version) {
                stop(true);
                co_return;
            }
            continue;
        }

        const QString message = describe(failure);
        setErrorMessage(message);
        recordNoteWriteFailure(id, remove, message);
        const bool newerEdit = now->version != version;
        if (isLasting(failure) && !newerEdit) {
            // Sending it again would fail the same way; the next edit of the note tries anew.
            log::event(lcStore(), u"note_write_refused", {{u"error"_s, message}});
            stop(true);
            co_return;
        }
        if (m_finishing) {
            // Quitting gives each write one more try; what is left goes to the journal.
            stop(false);
            co_return;
        }
        if (newerEdit)
            continue;
        ++now->failures;
        now->wake = CancellationToken();
        const CancellationToken wake = now->wake;
        co_await sleepFor(noteRetryDelay(now->failures, m_options.noteRetryFirst, m_options.noteRetryLongest), wake);
    }
}

void AppDataStore::dropNoteWrites()
{
    for (const NoteWriteEntry &entry : std::as_const(m_noteWrites))
        entry.wake.cancel();
    m_noteWrites.clear();
    if (!m_noteWriteFailures.isEmpty()) {
        m_noteWriteFailures.clear();
        Q_EMIT noteWriteFailureChanged();
    }
    pendingNoteWritesMayHaveChanged();
    Q_EMIT writeActivityChanged();
}

void AppDataStore::recordNoteWriteFailure(const QString &id, bool deletion, const QString &message)
{
    const NoteWriteFailure failure{id, deletion, message};
    if (noteWriteFailure() == failure)
        return;
    m_noteWriteFailures.removeIf([&id](const NoteWriteFailure &f) { return f.noteID == id; });
    m_noteWriteFailures.append(failure);
    Q_EMIT noteWriteFailureChanged();
}

void AppDataStore::clearNoteWriteFailure(const QString &id)
{
    if (m_noteWriteFailures.removeIf([&id](const NoteWriteFailure &f) { return f.noteID == id; }) > 0)
        Q_EMIT noteWriteFailureChanged();
}

void AppDataStore::pendingNoteWritesMayHaveChanged()
{
    const bool pending = hasPendingNoteWrites();
    if (pending != m_lastPendingNoteWrites) {
        m_lastPendingNoteWrites = pending;
        Q_EMIT pendingNoteWritesChanged();
    }
    dropJournalWhenSaved();
}

QList<RuvedNote> AppDataStore::withPendingNoteWrites(QList<RuvedNote> notes) const
{
    for (auto entry = m_noteWrites.cbegin(); entry != m_noteWrites.cend(); ++entry) {
        const QString &id = entry.key();
        if (entry->remove) {
            notes.removeIf([&id](const RuvedNote &note) { return note.id == id; });
            continue;
        }
        for (RuvedNote &note : notes) {
            if (note.id == id)
                note.text = entry->note.text;
        }
    }
    return notes;
}

void AppDataStore::addPhrase(const QString &text)
{
    runLibraryEdit(text, LibraryEditKind::addPhrase);
}

void AppDataStore::addTerm(const QString &term)
{
    runLibraryEdit(term, LibraryEditKind::addTerm);
}

void AppDataStore::runLibraryEdit(const QString &rawText, LibraryEditKind kind)
{
    const QString trimmed = rawText.trimmed();
    if (trimmed.isEmpty())
        return;
    enqueueLibraryEdit(LibraryEdit{kind, trimmed, {}, m_generation, signedInUID()});
}

void AppDataStore::deletePhrase(const TaviPhrase &phrase)
{
    enqueueLibraryEdit(LibraryEdit{LibraryEditKind::deletePhrase, {}, phrase, m_generation, signedInUID()});
}

void AppDataStore::deleteTerm(const QString &term)
{
    enqueueLibraryEdit(LibraryEdit{LibraryEditKind::deleteTerm, term, {}, m_generation, signedInUID()});
}

void AppDataStore::refreshLibrary()
{
    enqueueLibraryEdit(LibraryEdit{LibraryEditKind::refresh, {}, {}, m_generation, signedInUID()});
}

void AppDataStore::enqueueLibraryEdit(LibraryEdit edit)
{
    edit.sequence = ++m_librarySequence;
    m_libraryQueue.append(std::move(edit));
    if (m_libraryQueueRunning)
        return;
    m_libraryQueueRunning = true;
    Q_EMIT writeActivityChanged();
    launch(runLibraryQueue(), u"library_edits"_s);
}

QCoro::Task<> AppDataStore::runLibraryQueue()
{
    QPointer<AppDataStore> self(this);
    while (self && !m_libraryQueue.isEmpty()) {
        m_libraryRunning = m_libraryQueue.takeFirst();
        co_await performLibraryEdit(*m_libraryRunning);
        if (self)
            m_libraryRunning.reset();
    }
    if (self) {
        m_libraryQueueRunning = false;
        Q_EMIT writeActivityChanged();
    }
}

bool AppDataStore::applyLibraryEdit(const LibraryEdit &edit, QList<TaviPhrase> &phrases, QStringList &dictionary,
                                    const QStringList &published) const
{
    switch (edit.kind) {
    case LibraryEditKind::addPhrase: {
        qint64 sortOrder = 0;
        if (!phrases.isEmpty()) {
            const qint64 largest = std::max_element(phrases.cbegin(), phrases.cend(),
                                                    [](const TaviPhrase &a, const TaviPhrase &b) {
                                                        return a.sortOrder < b.sortOrder;
                                                    })->sortOrder;
            // At the largest value there is no next one; the new phrase shares it.
            sortOrder = largest == std::numeric_limits<qint64>::max() ? largest : largest + 1;
        }
        const double createdAt = static_cast<double>(now().toMSecsSinceEpoch()) / 1000.0;
        phrases.append(TaviPhrase{QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(), edit.text, sortOrder,
                                  0, 0, createdAt});
        return true;
    }
    case LibraryEditKind::deletePhrase: {
        phrases.removeIf([&edit](const TaviPhrase &phrase) { return phrase.id == edit.phrase.id; });
        for (qsizetype i = 0; i < phrases.size(); ++i)
            phrases[i].sortOrder = i;
        return true;
    }
    case LibraryEditKind::addTerm: {
        dictionary = mergeTerms(dictionary, published);
        const bool present = std::any_of(dictionary.cbegin(), dictionary.cend(),
                                          [&edit](const QString &term) { return sameTerm(term, edit.text); });
        if (present)
            return false;
        dictionary.append(edit.text);
        return true;
    }
    case LibraryEditKind::deleteTerm: {
        dictionary = mergeTerms(dictionary, published);
        dictionary.removeIf([&edit](const QString &term) { return sameTerm(term, edit.text); });
        return true;
    }
    case LibraryEditKind::restore:
        phrases = edit.lists.phrases;
        dictionary = edit.lists.dictionary;
        return true;
    case LibraryEditKind::refresh:
        return false;
    }
    return false;
}

QCoro::Task<> AppDataStore::performLibraryEdit(LibraryEdit edit)
{
    QPointer<AppDataStore> self(this);
    if (edit.generation != m_generation)
        co_return;
    const auto reportable = [&] { return self && edit.generation == m_generation && signedInUID() == edit.uid; };
    try {
        const Credentials credentials = co_await requireCredentials();
        const Ticket ticket{edit.generation, credentials.uid};
        if (!self || !m_client || credentials.uid != edit.uid || !isCurrent(ticket))
            co_return;
        // A journal's library is written whole, as the edit that made it would have.
        FirestoreClient::Library stored;
        if (edit.kind != LibraryEditKind::restore) {
            stored = co_await m_client->fetchLibrary(credentials.uid, credentials.idToken);
            if (!self || !m_client || !isCurrent(ticket))
                co_return;
        }

        // The published terms join in only while they are this account's.
        const QStringList published = m_dataUID == credentials.uid ? m_dictionary : QStringList();
        QList<TaviPhrase> phrases = stored.phrases;
        QStringList dictionary = stored.dictionary;
        const bool save = applyLibraryEdit(edit, phrases, dictionary, published);

        if (save) {
            co_await m_client->saveLibrary(credentials.uid, phrases, dictionary, credentials.idToken);
            if (!self || !isCurrent(ticket))
                co_return;
        }
        takeDataFor(credentials.uid);
        setPhrases(phrases);
        setDictionary(dictionary);
        if (edit.kind == LibraryEditKind::restore) {
            m_unsavedLibrary.reset();
            dropJournalWhenSaved();
        }
    } catch (...) {
        if (self && m_finishing)
            m_libraryFailedWhileFinishing.append(edit.sequence);
        if (reportable())
            setErrorMessage(describe(std::current_exception()));
    }
}

QStringList AppDataStore::mergeTerms(const QStringList &stored, const QStringList &published)
{
    QStringList merged;
    for (const QStringList *list : {&stored, &published}) {
        for (const QString &term : *list) {
            const QString trimmed = term.trimmed();
            if (trimmed.isEmpty())
                continue;
            if (std::any_of(merged.cbegin(), merged.cend(), [&](const QString &t) { return sameTerm(t, trimmed); }))
                continue;
            merged.append(trimmed);
        }
    }
    return merged;
}

void AppDataStore::reset()
{
    // Whose data this was: the journal of what it could not write goes with the sign-out.
    QString uid = m_dataUID;
    if (uid.isEmpty())
        uid = signedInUID();
    if (uid.isEmpty())
        uid = m_preparedUID.value_or(QString());
    if (!uid.isEmpty())
        UnsavedWritesJournal::remove(journalDirectory(), uid);
    m_journalToReplay.reset();
    m_journalUID.clear();
    m_unsavedCreations.clear();
    m_unsavedLibrary.reset();

    if (m_statsRefresh)
        m_statsRefresh->cancel();
    m_statsRefresh.reset();
    // A reload of the old account stops its reads; it still ends its own loading run.
    m_reloadCancel.cancel();
    m_libraryQueue.clear();
    ++m_generation;
    dropNoteWrites();
    m_dataUID.clear();
    setNotes({});
    setPhrases({});
    setDictionary({});
    setStats(UserStats());
    setErrorMessage(std::nullopt);
    m_preparedUID.reset();
}

// ---------------------------------------------------------------- quitting and the journal

bool AppDataStore::writesSettled() const
{
    const bool noteSending = std::any_of(m_noteWrites.cbegin(), m_noteWrites.cend(),
                                         [](const NoteWriteEntry &entry) { return entry.running; });
    return !noteSending && m_creationTexts.isEmpty() && !m_libraryQueueRunning;
}

void AppDataStore::finishPendingWrites()
{
    const QString uid = signedInUID();
    m_finishing = true;
    m_libraryFailedWhileFinishing.clear();
    Q_EMIT finishingWrites();

    QList<LibraryEdit> libraryAtQuit;
    if (m_libraryRunning)
        libraryAtQuit.append(*m_libraryRunning);
    libraryAtQuit += m_libraryQueue;
    // Writes pausing after a failure get their last try now.
    for (auto entry = m_noteWrites.begin(); entry != m_noteWrites.end(); ++entry) {
        if (entry->running) {
            entry->wake.cancel();
        } else {
            entry->running = true;
            launch(noteWriter(entry.key(), m_generation, uid), u"note_write"_s);
        }
    }

    if (!writesSettled()) {
        QEventLoop loop;
        QPointer<AppDataStore> self(this);
        const auto check = [&loop, self] {
            if (!self || self->writesSettled())
                loop.quit();
        };
        // Looked at once the code that signalled has run on: a finished creation hands
        // its note's newer text to a write in the same breath.
        connect(this, &AppDataStore::writeActivityChanged, &loop,
                [&loop, check] { QTimer::singleShot(0, &loop, check); });
        connect(this, &QObject::destroyed, &loop, &QEventLoop::quit);
        QTimer::singleShot(m_options.quitWriteWait, &loop, &QEventLoop::quit);
        loop.exec();
        if (!self)
            return;
    }

    QList<LibraryEdit> unsavedLibrary;
    for (const LibraryEdit &edit : std::as_const(libraryAtQuit)) {
        const bool stillWaiting = (m_libraryRunning && m_libraryRunning->sequence == edit.sequence)
            || std::any_of(m_libraryQueue.cbegin(), m_libraryQueue.cend(),
                           [&edit](const LibraryEdit &queued) { return queued.sequence == edit.sequence; });
        if (stillWaiting || m_libraryFailedWhileFinishing.contains(edit.sequence))
            unsavedLibrary.append(edit);
    }
    keepUnsavedWrites(uid, unsavedLibrary);
}

QString AppDataStore::journalDirectory() const
{
    return m_options.journalDirectory.isEmpty() ? UnsavedWritesJournal::defaultDirectory()
                                                : m_options.journalDirectory;
}

void AppDataStore::keepUnsavedWrites(const QString &uid, const QList<LibraryEdit> &unsavedLibraryEdits)
{
    if (uid.isEmpty())
        return;
    UnsavedWrites writes;
    writes.uid = uid;
    // A journal this run has not read yet (or not sent yet) is kept under what follows.
    std::optional<UnsavedWrites> earlier;
    if (m_journalLoadedFor != uid)
        earlier = UnsavedWritesJournal::read(journalDirectory(), uid);
    else
        earlier = m_journalToReplay;
    if (earlier)
        writes.notes = earlier->notes;

    for (auto entry = m_noteWrites.cbegin(); entry != m_noteWrites.cend(); ++entry)
        writes.notes.append({entry->remove ? UnsavedWrites::Kind::remove : UnsavedWrites::Kind::update, entry->note});
    for (const QString &text : std::as_const(m_creationTexts))
        writes.notes.append({UnsavedWrites::Kind::create, RuvedNote{{}, text, {}}});
    for (const QString &text : std::as_const(m_unsavedCreations))
        writes.notes.append({UnsavedWrites::Kind::create, RuvedNote{{}, text, {}}});

    std::optional<UnsavedWrites::Library> library = m_unsavedLibrary;
    if (!library && earlier)
        library = earlier->library;
    if (!unsavedLibraryEdits.isEmpty() && m_dataUID == uid) {
        // The lists the edits would have saved, made from the last lists read.
        QList<TaviPhrase> phrases = library ? library->phrases : m_phrases;
        QStringList dictionary = library ? library->dictionary : m_dictionary;
        bool changed = false;
        for (const LibraryEdit &edit : unsavedLibraryEdits)
            changed = applyLibraryEdit(edit, phrases, dictionary, dictionary) || changed;
        if (changed)
            library = UnsavedWrites::Library{phrases, dictionary};
    }
    writes.library = library;

    if (writes.isEmpty()) {
        UnsavedWritesJournal::remove(journalDirectory(), uid);
        return;
    }
    if (UnsavedWritesJournal::write(journalDirectory(), writes)) {
        log::event(lcStore(), u"unsaved_writes_kept",
                   {{u"notes"_s, qint64(writes.notes.size())}, {u"library"_s, writes.library.has_value()}});
    }
}

void AppDataStore::loadJournal(const QString &uid)
{
    if (m_journalLoadedFor == uid)
        return;
    m_journalLoadedFor = uid;
    m_journalToReplay = UnsavedWritesJournal::read(journalDirectory(), uid);
}

void AppDataStore::replayJournal()
{
    if (!m_journalToReplay || m_journalToReplay->uid != signedInUID() || m_dataUID != m_journalToReplay->uid)
        return;
    const UnsavedWrites writes = *std::exchange(m_journalToReplay, std::nullopt);
    m_journalUID = writes.uid;
    log::event(lcStore(), u"unsaved_writes_sent",
               {{u"notes"_s, qint64(writes.notes.size())}, {u"library"_s, writes.library.has_value()}});
    for (const UnsavedWrites::Note &entry : writes.notes) {
        switch (entry.kind) {
        case UnsavedWrites::Kind::update: {
            // The text overwrites what the service holds, as the save it stands for would have.
            QList<RuvedNote> notes = m_notes;
            for (RuvedNote &note : notes) {
                if (note.id == entry.note.id)
                    note.text = entry.note.text;
            }
            setNotes(notes);
            RuvedNote note = entry.note;
            for (const RuvedNote &listed : std::as_const(m_notes)) {
                if (listed.id == note.id)
                    note.createdAt = listed.createdAt;
            }
            queueNoteWrite(note, false);
            break;
        }
        case UnsavedWrites::Kind::remove:
            deleteNote(entry.note);
            break;
        case UnsavedWrites::Kind::create:
            launch(replayCreation(entry.note.text, m_generation), u"note_creation"_s);
            break;
        }
    }
    if (writes.library) {
        m_unsavedLibrary = writes.library;
        LibraryEdit restore{LibraryEditKind::restore, {}, {}, m_generation, writes.uid};
        restore.lists = *writes.library;
        enqueueLibraryEdit(std::move(restore));
    }
    dropJournalWhenSaved();
}

QCoro::Task<> AppDataStore::replayCreation(QString text, quint64 generation)
{
    QPointer<AppDataStore> self(this);
    try {
        co_await createNote(text);
    } catch (...) {
        if (self && generation == m_generation) {
            // Kept for the journal of the next quit, and the user told.
            m_unsavedCreations.append(text);
            setErrorMessage(describe(std::current_exception()));
        }
    }
    if (self)
        dropJournalWhenSaved();
}

void AppDataStore::dropJournalWhenSaved()
{
    if (m_journalUID.isEmpty() || m_finishing || hasPendingNoteWrites() || !m_unsavedCreations.isEmpty()
        || m_unsavedLibrary)
        return;
    UnsavedWritesJournal::remove(journalDirectory(), m_journalUID);
    m_journalUID.clear();
}

} // namespace tavi
