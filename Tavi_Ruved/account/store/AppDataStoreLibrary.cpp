/*
 * Queues edits to the account's phrase list and term dictionary and carries them out one at a
 * time. Each public call builds a LibraryEdit stamped with the current generation and signed-in
 * uid, and enqueueLibraryEdit starts a single coroutine that drains the queue. For each edit,
 * performLibraryEdit fetches the stored library, applies the edit to copies through
 * applyLibraryEdit, saves the whole library when that reports a change, and then publishes the
 * lists. An edit whose generation or account no longer matches is dropped without writing.
 */
#include "Tavi_Ruved/account/store/AppDataStore.h"

#include "Tavi_Ruved/account/store/AppDataStoreParts.h"

#include <algorithm>

using namespace Qt::StringLiterals;

namespace tavi {

using storeparts::describe;

namespace {

// Terms compare without regard to case, so "Foo" and "foo" count as one term when adding, deleting
// and merging.
bool sameTerm(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

} // namespace

// ---------------------------------------------------------------- the phrase and dictionary library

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
    // Blank or whitespace-only input queues nothing.
    const QString trimmed = rawText.trimmed();
    if (trimmed.isEmpty())
        return;
    // The generation and uid are taken now, so the edit can be dropped later if the user signs out
    // or another account signs in before it runs.
    enqueueLibraryEdit(LibraryEdit{kind, trimmed, {}, m_generation, signedInUID()});
}

void AppDataStore::deletePhrase(const TaviPhrase &phrase)
{
    // Deletion matches phrases by id alone, so the edit's text is left empty.
    enqueueLibraryEdit(LibraryEdit{LibraryEditKind::deletePhrase, {}, phrase, m_generation, signedInUID()});
}

void AppDataStore::deleteTerm(const QString &term)
{
    enqueueLibraryEdit(LibraryEdit{LibraryEditKind::deleteTerm, term, {}, m_generation, signedInUID()});
}

void AppDataStore::refreshLibrary()
{
    // A refresh saves nothing, but it runs in the queue so the library it publishes comes after
    // every earlier edit has been written.
    enqueueLibraryEdit(LibraryEdit{LibraryEditKind::refresh, {}, {}, m_generation, signedInUID()});
}

void AppDataStore::enqueueLibraryEdit(LibraryEdit edit)
{
    // The sequence number names this edit in m_libraryFailedWhileFinishing.
    edit.sequence = ++m_librarySequence;
    m_libraryQueue.append(std::move(edit));
    // Only one drain runs at a time; a later edit just joins its queue.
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
        // The running edit is held outside the queue so unsavedLibraryEditCount still counts it
        // while it awaits.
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
        // Example: sort orders 0, 3 and 7 give the new phrase 8; an empty list gives 0.
        qint64 sortOrder = 0;
        if (!phrases.isEmpty()) {
            const qint64 largest =
                std::max_element(phrases.cbegin(), phrases.cend(), [](const TaviPhrase &a, const TaviPhrase &b) {
                    return a.sortOrder < b.sortOrder;
                })->sortOrder;
            // At the largest value there is no next one; the new phrase shares it.
            sortOrder = largest == std::numeric_limits<qint64>::max() ? largest : largest + 1;
        }
        const double createdAt = static_cast<double>(now().toMSecsSinceEpoch()) / 1000.0;
        phrases.append(TaviPhrase{QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(), edit.text, sortOrder, 0,
                                  0, createdAt});
        return true;
    }
    case LibraryEditKind::deletePhrase: {
        phrases.removeIf([&edit](const TaviPhrase &phrase) { return phrase.id == edit.phrase.id; });
        // Renumbering closes the gap, so orders 0, 1, 2 with the middle phrase deleted become 0,
        // 1.
        for (qsizetype i = 0; i < phrases.size(); ++i)
            phrases[i].sortOrder = i;
        return true;
    }
    case LibraryEditKind::addTerm: {
        // The stored and published terms are merged first, so the saved dictionary holds both,
        // trimmed and with no duplicates differing only in case.
        dictionary = mergeTerms(dictionary, published);
        const bool present = std::any_of(dictionary.cbegin(), dictionary.cend(),
                                         [&edit](const QString &term) { return sameTerm(term, edit.text); });
        // A term that is already present saves nothing, but the fetched library is still
        // published.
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
        // A restore replaces both lists whole, which is why performLibraryEdit skips the fetch for
        // it.
        phrases = edit.lists.phrases;
        dictionary = edit.lists.dictionary;
        return true;
    case LibraryEditKind::refresh: return false;
    }
    return false;
}

QCoro::Task<> AppDataStore::performLibraryEdit(LibraryEdit edit)
{
    QPointer<AppDataStore> self(this);
    if (edit.generation != m_generation)
        co_return;
    // A failure is reported only while the store exists, is in the same generation, and has the
    // same account signed in as when the edit was queued.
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

        // When nothing changed (a refresh or a duplicate term), the write is skipped and the
        // fetched lists are published as they are.
        if (save) {
            co_await m_client->saveLibrary(credentials.uid, phrases, dictionary, credentials.idToken);
            if (!self || !isCurrent(ticket))
                co_return;
        }
        takeDataFor(credentials.uid);
        setPhrases(phrases);
        setDictionary(dictionary);
    } catch (...) {
        if (self && m_finishing)
            m_libraryFailedWhileFinishing.append(edit.sequence);
        if (reportable()) {
            setErrorMessage(describe(std::current_exception()));
            if (edit.kind == LibraryEditKind::addPhrase || edit.kind == LibraryEditKind::addTerm)
                Q_EMIT libraryAddFailed(edit.text);
        }
    }
}

// The stored terms come first, so the first spelling wins. Example: stored [" Foo", "bar"] and
// published ["foo", "Baz", ""] merge to ["Foo", "bar", "Baz"].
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

} // namespace tavi
