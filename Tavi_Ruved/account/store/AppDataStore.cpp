#include "Tavi_Ruved/account/store/AppDataStore.h"
#include "Tavi_Ruved/account/store/AppDataStoreParts.h"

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

Q_LOGGING_CATEGORY(lcStore, "tavi.account.store")

using namespace Qt::StringLiterals;

namespace tavi {

namespace storeparts {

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

} // namespace storeparts

using storeparts::describe;

namespace {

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

} // namespace

class AppDataStore::NoteCreation {
public:
    NoteCreation(AppDataStore *store, const QString &text) : m_store(store), m_key(++store->m_creationKeys)
    {
        store->m_creations.insert(m_key, CreationText{text, store->signedInUID(), store->m_generation});
        store->pendingNoteWritesMayHaveChanged();
        Q_EMIT store->writeActivityChanged();
    }
    ~NoteCreation()
    {
        if (!m_store)
            return;
        m_store->m_creations.remove(m_key);
        if (m_created)
            m_store->journalTaken();
        m_store->pendingNoteWritesMayHaveChanged();
        Q_EMIT m_store->writeActivityChanged();
    }
    Q_DISABLE_COPY_MOVE(NoteCreation)

    // The service made the note: a journal that holds it must not make it again.
    void created() { m_created = true; }

private:
    QPointer<AppDataStore> m_store;
    quint64 m_key;
    bool m_created = false;
};

class AppDataStore::NoteRead {
public:
    explicit NoteRead(AppDataStore *store) : m_store(store), m_from(store->m_takenNoteWrites)
    {
        // What no read on its way began before is of no use to anyone.
        if (store->m_noteReads++ == 0)
            store->m_takenWhileRead.clear();
        // The texts a read older than a write of the note may list: what the service held as
        // far as this app knows, and what is listed now, which it may have taken already.
        for (const RuvedNote &note : std::as_const(store->m_notes))
            m_before[note.id].append(note.text);
        for (auto entry = store->m_noteWrites.cbegin(); entry != store->m_noteWrites.cend(); ++entry) {
            if (!entry->create && !entry->remove && !entry->held.isNull())
                m_before[entry.key()].append(entry->held);
        }
    }
    ~NoteRead()
    {
        if (m_store)
            --m_store->m_noteReads;
    }
    Q_DISABLE_COPY_MOVE(NoteRead)

    // The notes read, as the store lists them: with the writes taken since the read began and
    // the pending ones applied, and with the notes made since, which it cannot hold, kept
    // where they are.
    QList<RuvedNote> listed(const QList<RuvedNote> &read) const
    {
        QList<RuvedNote> notes = m_store->withPendingNoteWrites(withWritesTakenSince(read));
        QList<RuvedNote> madeSince;
        for (const TakenNoteWrite &taken : std::as_const(m_store->m_takenWhileRead)) {
            const auto isIt = [&taken](const RuvedNote &note) { return note.id == taken.id; };
            if (taken.kind != TakenNoteWrite::Kind::create || taken.count <= m_from ||
                std::any_of(notes.cbegin(), notes.cend(), isIt))
                continue;
            // Still listed, so neither deleted nor another account's since.
            const auto listed = std::find_if(m_store->m_notes.cbegin(), m_store->m_notes.cend(), isIt);
            if (listed != m_store->m_notes.cend())
                madeSince.prepend(*listed);
        }
        return madeSince + notes;
    }

private:
    // A deletion taken since stays; an edit taken since replaces only a text this app had
    // for the note, which the read holds because it is older than the edit. Any other text
    // was written elsewhere, and stands.
    QList<RuvedNote> withWritesTakenSince(QList<RuvedNote> notes) const
    {
        QHash<QString, QStringList> older = m_before;
        for (const TakenNoteWrite &taken : std::as_const(m_store->m_takenWhileRead)) {
            if (taken.count <= m_from)
                continue;
            if (taken.kind == TakenNoteWrite::Kind::remove) {
                notes.removeIf([&taken](const RuvedNote &note) { return note.id == taken.id; });
                continue;
            }
            QStringList &texts = older[taken.id];
            if (taken.kind == TakenNoteWrite::Kind::update) {
                for (RuvedNote &note : notes) {
                    if (note.id == taken.id && texts.contains(note.text))
                        note.text = taken.text;
                }
            }
            texts.append(taken.text);
        }
        return notes;
    }

    QPointer<AppDataStore> m_store;
    quint64 m_from;
    QHash<QString, QStringList> m_before; // by note id
};

AppDataStore::AppDataStore(FirestoreClient *client, engine::AuthManagerInterface *auth, QObject *parent)
    : AppDataStore(client, auth, Options(), parent)
{
}

AppDataStore::AppDataStore(FirestoreClient *client, engine::AuthManagerInterface *auth, Options options,
                           QObject *parent)
    : engine::AppDataStoreInterface(parent),
      m_client(client),
      m_auth(auth),
      m_options(std::move(options))
{
    m_sessionUID = signedInUID();
    m_journalTimer = new QTimer(this);
    m_journalTimer->setSingleShot(true);
    m_journalTimer->setInterval(m_options.journalDelay);
    connect(m_journalTimer, &QTimer::timeout, this, &AppDataStore::journalNow);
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
    if (uid != m_sessionUID) {
        m_sessionUID = uid;
        ++m_generation;
        // A journal on disk stays with the account that wrote it.
        m_journalOnDisk.clear();
        m_journalTimer->stop();
        // The writes belonged to the account that left; nothing of theirs is retried.
        dropNoteWrites();
    }
    // A restored session is prepared before it is published: its journal waits for this.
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
    std::optional<NoteRead> noteRead;
    if (!failure) {
        CancellationToken cancelLibrary;
        noteRead.emplace(this);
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
    setNotes(noteRead->listed(notes));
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
    const NoteRead noteRead(this);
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
            setNotes(noteRead.listed(notes));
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
    NoteCreation creation(this, trimmed);
    QPointer<AppDataStore> self(this);
    const quint64 generation = m_generation;
    const Credentials credentials = co_await requireCredentials();
    if (!self || !m_client)
        throw storeGone();
    const RuvedNote note = co_await m_client->createNote(credentials.uid, trimmed, credentials.idToken);
    creation.created();
    // The note exists in its account either way; it is shown only while that account is.
    if (self && isCurrent(Ticket{generation, credentials.uid})) {
        takeDataFor(credentials.uid);
        QList<RuvedNote> notes = m_notes;
        notes.removeIf([&note](const RuvedNote &other) { return other.id == note.id; });
        notes.prepend(note);
        setNotes(notes);
        noteWriteTaken(TakenNoteWrite::Kind::create, note.id, note.text);
    }
    co_return note;
}

QCoro::Task<RuvedNote> AppDataStore::saveNewNote(QString text, std::function<bool()> keepRefused)
{
    QPointer<AppDataStore> self(this);
    const quint64 generation = m_generation;
    const QString uid = signedInUID();
    const QDateTime createdAt = now();
    std::exception_ptr failure;
    try {
        const RuvedNote created = co_await createNote(text);
        co_return created;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        throw storeGone();
    // Signed out or another account meanwhile: the text is not this account's to keep.
    const bool stillTheirs = !uid.isEmpty() && generation == m_generation && signedInUID() == uid &&
                             (m_dataUID.isEmpty() || m_dataUID == uid) && !text.trimmed().isEmpty();
    const bool refused = storeparts::isLasting(failure);
    // Quitting shows nobody the refusal beside the text, however open the note still is.
    const bool keep = !refused || m_finishing || (keepRefused && keepRefused());
    if (!stillTheirs || !keep)
        std::rethrow_exception(failure);
    takeDataFor(uid);
    co_return keepNewNote(text.trimmed(), createdAt, describe(failure), refused);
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
    m_journalOnDisk.clear();
    m_journalTimer->stop();
    m_createdNoteIDs.clear();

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

} // namespace tavi

#include "moc_AppDataStore.cpp"
