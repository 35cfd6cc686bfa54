/*
 * Adapts the account's data store to the screens' store interface. Reads forward to the store, the
 * store's signals are relayed, and library edits only queue work there. Phrase rows are converted
 * for display. A full reload is a coroutine that waits on the store's loading signal until loading
 * ends or the store is destroyed.
 */
#include "Tavi_Ruved/app/AppDataScreensStore.h"

#include "Tavi_Ruved/account/store/AppDataStore.h"
#include "platform/core/Waker.h"

#include <QPointer>

#include <algorithm>
#include <limits>

namespace tavi {

AppDataScreensStore::AppDataScreensStore(AppDataStore &store, QObject *parent) : ScreensStore(parent), m_store(store)
{
    connect(&store, &AppDataStore::notesChanged, this, &ScreensStore::notesChanged);
    connect(&store, &AppDataStore::phrasesChanged, this, &ScreensStore::phrasesChanged);
    connect(&store, &AppDataStore::dictionaryChanged, this, &ScreensStore::dictionaryChanged);
    connect(&store, &AppDataStore::statsChanged, this, &ScreensStore::statsChanged);
    connect(&store, &AppDataStore::isLoadingChanged, this, &ScreensStore::isLoadingChanged);
    connect(&store, &AppDataStore::errorMessageChanged, this, &ScreensStore::errorMessageChanged);
    connect(&store, &AppDataStore::libraryAddFailed, this, &ScreensStore::addFailed);
    // Note writes signal both; library edits only the activity, when their queue starts and empties.
    connect(&store, &AppDataStore::writeActivityChanged, this, &ScreensStore::pendingWritesChanged);
    connect(&store, &AppDataStore::pendingNoteWritesChanged, this, &ScreensStore::pendingWritesChanged);
}

QList<RuvedNote> AppDataScreensStore::notes() const
{
    return m_store.notes();
}

QList<screens::PhraseRow> AppDataScreensStore::phrases() const
{
    QList<screens::PhraseRow> shown;
    const QList<TaviPhrase> stored = m_store.phrases();
    for (const TaviPhrase &phrase : stored) {
        // The store's 64-bit use counts are clamped into an int. A count of 5,000,000,000 shows as
        // 2,147,483,647, and a negative count shows as 0.
        const qint64 uses = std::clamp<qint64>(phrase.useCount, 0, std::numeric_limits<int>::max());
        shown.append(screens::PhraseRow{phrase.id, phrase.text, static_cast<int>(uses)});
    }
    return shown;
}

QStringList AppDataScreensStore::dictionary() const
{
    return m_store.dictionary();
}

UserStats AppDataScreensStore::stats() const
{
    return m_store.stats();
}

bool AppDataScreensStore::isLoading() const
{
    return m_store.isLoading();
}

std::optional<QString> AppDataScreensStore::errorMessage() const
{
    return m_store.errorMessage();
}

screens::PendingWrites AppDataScreensStore::pendingWrites() const
{
    // The counts of unsaved notes and of unsaved library edits, in that order.
    return {m_store.unsavedNoteCount(), m_store.unsavedLibraryEditCount()};
}

void AppDataScreensStore::beginReload()
{
    // The store's reload turns loading on and clears the message before it returns; a
    // load already running (a sign-in's preparation) cleared it when it started.
    m_store.reload();
}

QCoro::Task<> AppDataScreensStore::reloadAll()
{
    // Nothing of this object is touched after the first wait: it may be gone by then.
    QPointer<AppDataStore> store(&m_store);
    // Starts a load only when none is running, so a load already under way is joined instead of
    // restarted.
    if (!store->isLoading())
        store->reload();
    // The loop checks again after every wake instead of trusting a single signal. It stops once
    // the QPointer goes null, which happens when the store is destroyed.
    Waker waker;
    waker.wakeOn(store.data(), &AppDataStore::isLoadingChanged);
    while (store && store->isLoading())
        co_await waker.next();
}

void AppDataScreensStore::reset()
{
    m_store.reset();
}

QCoro::Task<> AppDataScreensStore::refreshLibrary()
{
    // There is no wait here, so the task is already complete when the store's call returns.
    m_store.refreshLibrary();
    co_return;
}

void AppDataScreensStore::addPhrase(QString text)
{
    m_store.addPhrase(text);
}

void AppDataScreensStore::addTerm(QString text)
{
    m_store.addTerm(text);
}

QCoro::Task<> AppDataScreensStore::deletePhrase(screens::PhraseRow phrase)
{
    // Finds the stored phrase by ID and passes the store its own copy. A row whose ID is no longer
    // stored, for example one already deleted, is ignored.
    const QList<TaviPhrase> stored = m_store.phrases();
    const auto found =
        std::find_if(stored.cbegin(), stored.cend(), [&phrase](const TaviPhrase &p) { return p.id == phrase.id; });
    if (found != stored.cend())
        m_store.deletePhrase(*found);
    co_return;
}

QCoro::Task<> AppDataScreensStore::deleteTerm(QString term)
{
    m_store.deleteTerm(term);
    co_return;
}

} // namespace tavi

#include "moc_AppDataScreensStore.cpp"
