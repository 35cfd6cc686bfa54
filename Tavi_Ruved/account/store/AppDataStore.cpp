#include "Tavi_Ruved/account/store/AppDataStore.h"

#include "Tavi_Ruved/account/store/FirestoreClientError.h"
#include "Tavi_Ruved/dictation/services/TaviBackendError.h"
#include "platform/core/DayKey.h"

#include <QDateTime>
#include <QUuid>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>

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

} // namespace

class AppDataStore::NoteWrite {
public:
    explicit NoteWrite(AppDataStore *store)
        : m_store(store)
    {
        if (++store->m_pendingNoteWrites == 1)
            Q_EMIT store->pendingNoteWritesChanged();
    }
    ~NoteWrite()
    {
        if (m_store && --m_store->m_pendingNoteWrites == 0)
            Q_EMIT m_store->pendingNoteWritesChanged();
    }
    Q_DISABLE_COPY_MOVE(NoteWrite)

private:
    QPointer<AppDataStore> m_store;
};

AppDataStore::AppDataStore(FirestoreClient *client, engine::AuthManager *auth, QObject *parent)
    : AppDataStore(client, auth, Options(), parent)
{
}

AppDataStore::AppDataStore(FirestoreClient *client, engine::AuthManager *auth, Options options, QObject *parent)
    : engine::AppDataStore(parent), m_client(client), m_auth(auth), m_options(std::move(options))
{
    m_sessionUID = signedInUID();
    if (m_auth)
        connect(m_auth, &engine::AuthManager::sessionChanged, this, &AppDataStore::sessionChanged);
}

AppDataStore::~AppDataStore()
{
    // Running tasks see the store gone and stop; their requests are aborted.
    m_reloadCancel.cancel();
    if (m_statsRefresh)
        m_statsRefresh->cancel();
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
    setNotes(notes);
    setPhrases(library.phrases);
    setDictionary(library.dictionary);
    m_preparedUID = uid;
    finishLoading(run);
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
            setNotes(notes);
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
    const NoteWrite write(this);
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
    launch(noteTask(updated, false, m_generation, signedInUID()), u"note_update"_s);
}

void AppDataStore::deleteNote(const RuvedNote &note)
{
    QList<RuvedNote> notes = m_notes;
    notes.removeIf([&note](const RuvedNote &other) { return other.id == note.id; });
    setNotes(notes);
    launch(noteTask(note, true, m_generation, signedInUID()), u"note_delete"_s);
}

QCoro::Task<> AppDataStore::noteTask(RuvedNote note, bool remove, quint64 generation, QString uid)
{
    const NoteWrite write(this);
    QPointer<AppDataStore> self(this);
    try {
        const Credentials credentials = co_await requireCredentials();
        // The note belongs to the account it was edited in; never send it to another.
        if (!self || !m_client || !isCurrent(Ticket{generation, uid}) || credentials.uid != uid)
            co_return;
        if (remove)
            co_await m_client->deleteNote(credentials.uid, note.id, credentials.idToken);
        else
            co_await m_client->updateNote(credentials.uid, note, credentials.idToken);
    } catch (...) {
        if (self && generation == m_generation && signedInUID() == uid)
            setErrorMessage(describe(std::current_exception()));
    }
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
    m_libraryQueue.append(std::move(edit));
    if (m_libraryQueueRunning)
        return;
    m_libraryQueueRunning = true;
    launch(runLibraryQueue(), u"library_edits"_s);
}

QCoro::Task<> AppDataStore::runLibraryQueue()
{
    QPointer<AppDataStore> self(this);
    while (self && !m_libraryQueue.isEmpty()) {
        LibraryEdit edit = m_libraryQueue.takeFirst();
        co_await performLibraryEdit(std::move(edit));
    }
    if (self)
        m_libraryQueueRunning = false;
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
        const FirestoreClient::Library stored = co_await m_client->fetchLibrary(credentials.uid, credentials.idToken);
        if (!self || !m_client || !isCurrent(ticket))
            co_return;

        // The published terms join in only while they are this account's.
        const QStringList published = m_dataUID == credentials.uid ? m_dictionary : QStringList();
        QList<TaviPhrase> phrases = stored.phrases;
        QStringList dictionary = stored.dictionary;
        bool save = true;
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
            phrases.append(TaviPhrase{QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(), edit.text,
                                      sortOrder, 0, 0, createdAt});
            break;
        }
        case LibraryEditKind::deletePhrase: {
            phrases.removeIf([&edit](const TaviPhrase &phrase) { return phrase.id == edit.phrase.id; });
            for (qsizetype i = 0; i < phrases.size(); ++i)
                phrases[i].sortOrder = i;
            break;
        }
        case LibraryEditKind::addTerm: {
            dictionary = mergeTerms(stored.dictionary, published);
            const bool present = std::any_of(dictionary.cbegin(), dictionary.cend(),
                                              [&edit](const QString &term) { return sameTerm(term, edit.text); });
            if (present)
                save = false;
            else
                dictionary.append(edit.text);
            break;
        }
        case LibraryEditKind::deleteTerm: {
            dictionary = mergeTerms(stored.dictionary, published);
            dictionary.removeIf([&edit](const QString &term) { return sameTerm(term, edit.text); });
            break;
        }
        case LibraryEditKind::refresh:
            save = false;
            break;
        }

        if (save) {
            co_await m_client->saveLibrary(credentials.uid, phrases, dictionary, credentials.idToken);
            if (!self || !isCurrent(ticket))
                co_return;
        }
        takeDataFor(credentials.uid);
        setPhrases(phrases);
        setDictionary(dictionary);
    } catch (...) {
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
    if (m_statsRefresh)
        m_statsRefresh->cancel();
    m_statsRefresh.reset();
    // A reload of the old account stops its reads; it still ends its own loading run.
    m_reloadCancel.cancel();
    m_libraryQueue.clear();
    ++m_generation;
    m_dataUID.clear();
    setNotes({});
    setPhrases({});
    setDictionary({});
    setStats(UserStats());
    setErrorMessage(std::nullopt);
    m_preparedUID.reset();
}

} // namespace tavi
