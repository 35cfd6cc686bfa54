/*
 * Keeps a process-wide registry that maps background-session identifiers to weak fetcher pointers,
 * and a settings store listing identifiers that should outlive the process. An identifier is built
 * as prefix, UUID and optional compact JSON joined by underscores; the JSON carries the
 * destination file, the body file, the reconnect flag and user info, so a fetcher re-created from
 * the identifier alone can restore them. The registry, the settings store and the task wait all
 * sit in one static object guarded by its own mutex. On launch, each persisted identifier gets a
 * fetcher; when a reconnected fetch finds no task within the task wait, it gives up with a
 * background-expiration error.
 */
#include "KVSSessionFetcher/KVSSessionFetcherInternal.h"
#include "platform/core/EventLog.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>
#include <QTimer>

using namespace tavi::net;
using namespace tavi::net::detail;
using tavi::Error;

namespace {

// True only while a fetcher registered under the identifier is still alive; a registered entry
// whose fetcher has been destroyed counts as not live.
bool isLiveIdentifier(const QString &identifier)
{
    auto &sessions = backgroundSessions();
    std::lock_guard lock(sessions.lock);
    const auto found = sessions.fetchers.constFind(identifier);
    return found != sessions.fetchers.cend() && !found->expired();
}

} // namespace

namespace tavi::net::detail {

BackgroundSessions &backgroundSessions()
{
    // A function-local static, so it is built on first use and its construction is thread-safe.
    static BackgroundSessions sessions;
    return sessions;
}

} // namespace tavi::net::detail

// ---- Background sessions ----

void KVSSessionFetcher::setDestinationFileURL(const QString &path)
{
    // The change is only logged, not refused: once an identifier exists, its embedded JSON still
    // names the old destination.
    if (path != m_destinationFileURL && !m_sessionIdentifier.isEmpty()) {
        tavi::log::event(
            lcFetcher(), u"fetcher.destinationChangedAfterSessionIdentifier",
            {{QStringLiteral("message"),
              QStringLiteral("%1: Destination File URL changed from (%2) to (%3) after session identifier has "
                             "been created.")
                  .arg(QStringLiteral("KVSSessionFetcher"), m_destinationFileURL, path)}});
    }
    m_destinationFileURL = path;
}

void KVSSessionFetcher::setSessionIdentifier(const QString &identifier)
{
    // Marks the fetcher as background and unshareable even when the identifier carries no parsable
    // metadata.
    m_sessionIdentifier = identifier;
    m_usingBackgroundSession = true;
    m_canShareSession = false;
    const auto metadata = sessionIdentifierMetadata();
    if (!metadata) {
        return;
    }
    // Metadata holds file URLs, so they are turned back into local paths; a missing key leaves the
    // current value untouched.
    if (const auto destination = metadata->value(kKVSSessionFetcherSessionDestinationURLKey); destination.isValid()) {
        m_destinationFileURL = QUrl(destination.toString()).toLocalFile();
    }
    if (const auto body = metadata->value(kKVSSessionFetcherSessionBodyURLKey); body.isValid()) {
        m_bodyFileURL = QUrl(body.toString()).toLocalFile();
    }
    // A JSON bool is used as is; any other value counts as true only for "YES" or "true" in any
    // case, or exactly "1". So "yes" gives true, while "0" or "no" give false.
    if (const auto reconnect = metadata->value(kKVSSessionFetcherSessionClientWillReconnectKey); reconnect.isValid()) {
        const QString text = reconnect.toString();
        m_clientWillReconnectBackgroundSession =
            reconnect.typeId() == QMetaType::Bool ? reconnect.toBool()
                                                  : (text.compare(u"YES", Qt::CaseInsensitive) == 0 || text == u"1" ||
                                                     text.compare(u"true", Qt::CaseInsensitive) == 0);
    }
}

std::optional<QVariantMap> KVSSessionFetcher::sessionIdentifierDefaultMetadata() const
{
    QVariantMap metadata;
    if (!m_destinationFileURL.isEmpty()) {
        metadata.insert(kKVSSessionFetcherSessionDestinationURLKey,
                        QUrl::fromLocalFile(m_destinationFileURL).toString());
    }
    if (!m_bodyFileURL.isEmpty()) {
        metadata.insert(kKVSSessionFetcherSessionBodyURLKey, QUrl::fromLocalFile(m_bodyFileURL).toString());
    }
    if (m_clientWillReconnectBackgroundSession) {
        metadata.insert(kKVSSessionFetcherSessionClientWillReconnectKey, QStringLiteral("YES"));
    }
    // Returns nullopt rather than an empty map, so callers can tell "nothing to add" apart from an
    // empty map.
    return metadata.isEmpty() ? std::nullopt : std::optional(metadata);
}

QString KVSSessionFetcher::createSessionIdentifierWithMetadata(const std::optional<QVariantMap> &metadata)
{
    m_sessionIdentifierUUID = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    QString identifier =
        QStringLiteral("%1_%2").arg(kKVSSessionFetcherSessionIdentifierPrefix, m_sessionIdentifierUUID);
    // QVariantMap::insert(map) overwrites keys it shares with the target, so on a clash the
    // defaults beat the caller's metadata, and that metadata beats the stored user info.
    QVariantMap all = m_sessionUserInfo.value_or(QVariantMap());
    if (metadata) {
        all.insert(*metadata);
    }
    if (const auto defaults = sessionIdentifierDefaultMetadata()) {
        all.insert(*defaults);
    }
    if (!all.isEmpty()) {
        const QByteArray json = QJsonDocument::fromVariant(all).toJson(QJsonDocument::Compact);
        // If serialization yields no bytes, the identifier stays as prefix_UUID with no metadata
        // part.
        if (!json.isEmpty()) {
            identifier += u'_' + QString::fromUtf8(json);
        }
    }
    m_sessionIdentifier = identifier;
    m_didCreateSessionIdentifier = true;
    return identifier;
}

std::optional<QVariantMap> KVSSessionFetcher::sessionIdentifierMetadata() const
{
    // Skips the prefix and the UUID, taking the JSON after the second underscore. For A_B_{"k":1},
    // prefixEnd is 1, uuidEnd is 3 and rest is {"k":1}.
    const qsizetype prefixEnd = m_sessionIdentifier.indexOf(u'_');
    if (prefixEnd < 0) {
        return std::nullopt;
    }
    const qsizetype uuidEnd = m_sessionIdentifier.indexOf(u'_', prefixEnd + 1);
    if (uuidEnd < 0) {
        return std::nullopt;
    }
    QString rest = m_sessionIdentifier.mid(uuidEnd + 1);
    // Anything from a newline on is dropped before parsing.
    if (const qsizetype newline = rest.indexOf(u'\n'); newline >= 0) {
        rest.truncate(newline);
    }
    if (rest.isEmpty()) {
        return std::nullopt;
    }
    const QJsonDocument document = QJsonDocument::fromJson(rest.toUtf8());
    // JSON that is not an object, or that fails to parse, gives nullopt, just as a missing part
    // does.
    if (!document.isObject()) {
        return std::nullopt;
    }
    return document.object().toVariantMap();
}

QVariantMap KVSSessionFetcher::sessionUserInfo()
{
    if (m_sessionUserInfo) {
        return *m_sessionUserInfo;
    }
    QVariantMap userInfo = sessionIdentifierMetadata().value_or(QVariantMap());
    // Keys starting with an underscore are dropped, so the result keeps only the caller's user
    // info.
    for (auto it = userInfo.begin(); it != userInfo.end();) {
        it = it.key().startsWith(u'_') ? userInfo.erase(it) : std::next(it);
    }
    // Only a non-empty result is cached, so with no user info the identifier is parsed again on
    // each call.
    if (!userInfo.isEmpty()) {
        m_sessionUserInfo = userInfo;
    }
    return userInfo;
}

std::shared_ptr<KVSSessionFetcher> KVSSessionFetcher::fetcherWithSessionIdentifier(const QString &identifier)
{
    auto &sessions = backgroundSessions();
    {
        std::lock_guard lock(sessions.lock);
        // The registry holds weak pointers; a fetcher that is still alive is returned instead of a
        // duplicate being made.
        if (const auto live = sessions.fetchers.value(identifier).lock()) {
            return live;
        }
    }
    // Identifiers that lack this prefix were not made by this class and get no fetcher.
    if (!identifier.startsWith(kKVSSessionFetcherSessionIdentifierPrefix)) {
        return nullptr;
    }
    auto fetcher = create(std::nullopt);
    fetcher->setSessionIdentifier(identifier);
    {
        std::lock_guard lock(sessions.lock);
        // Only a weak pointer is stored, so the caller must keep the returned fetcher alive or the
        // entry stops counting as live.
        sessions.fetchers.insert(identifier, fetcher);
    }
    fetcher->m_wasCreatedFromBackgroundSession = true;
    const QStringList parts = identifier.split(u'_');
    // The UUID is the second underscore-separated field, or empty if there is none.
    fetcher->m_sessionIdentifierUUID = parts.size() > 1 ? parts.at(1) : QString();
    fetcher->setComment(QStringLiteral("Resuming %1").arg(parts.size() > 1 ? parts.at(1) : QStringLiteral("?")));
    return fetcher;
}

void KVSSessionFetcher::setFetcherUserDefaults(std::shared_ptr<tavi::SettingsStore> defaults)
{
    auto &sessions = backgroundSessions();
    std::lock_guard lock(sessions.lock);
    sessions.defaults = std::move(defaults);
}

std::shared_ptr<tavi::SettingsStore> KVSSessionFetcher::fetcherUserDefaults()
{
    auto &sessions = backgroundSessions();
    std::lock_guard lock(sessions.lock);
    if (!sessions.defaults) {
        // Created lazily, so callers always get a store even when none was set.
        sessions.defaults = std::make_shared<tavi::SettingsStore>();
    }
    return sessions.defaults;
}

void KVSSessionFetcher::setBackgroundSessionTaskWait(std::chrono::milliseconds wait)
{
    auto &sessions = backgroundSessions();
    std::lock_guard lock(sessions.lock);
    sessions.taskWait = wait;
}

std::optional<QStringList> KVSSessionFetcher::activePersistedBackgroundSessions()
{
    const QStringList persisted =
        fetcherUserDefaults()->stringListValue(kKVSSessionFetcherPersistedDestinationKey).value_or(QStringList());
    QStringList active;
    for (const QString &identifier : persisted) {
        // Identifiers with no live fetcher are filtered out, so the add and remove paths below
        // also drop such stale entries when they rewrite the list.
        if (isLiveIdentifier(identifier)) {
            active.append(identifier);
        }
    }
    return active.isEmpty() ? std::nullopt : std::optional(active);
}

void KVSSessionFetcher::addPersistedBackgroundSessionToDefaults()
{
    if (m_sessionIdentifier.isEmpty()) {
        return;
    }
    // Adding is idempotent: an identifier already in the active list is not written again.
    QStringList active = activePersistedBackgroundSessions().value_or(QStringList());
    if (active.contains(m_sessionIdentifier)) {
        return;
    }
    active.append(m_sessionIdentifier);
    const auto defaults = fetcherUserDefaults();
    defaults->setStringList(kKVSSessionFetcherPersistedDestinationKey, active);
    defaults->sync();
}

void KVSSessionFetcher::removePersistedBackgroundSessionFromDefaults()
{
    if (m_sessionIdentifier.isEmpty()) {
        return;
    }
    QStringList active = activePersistedBackgroundSessions().value_or(QStringList());
    // If the identifier was not among the live persisted ones, the store is left unchanged.
    if (!active.removeOne(m_sessionIdentifier)) {
        return;
    }
    const auto defaults = fetcherUserDefaults();
    // The key is removed rather than stored as an empty list.
    if (active.isEmpty()) {
        defaults->remove(kKVSSessionFetcherPersistedDestinationKey);
    } else {
        defaults->setStringList(kKVSSessionFetcherPersistedDestinationKey, active);
    }
    defaults->sync();
}

void KVSSessionFetcher::forgetSessionIdentifierForFetcher()
{
    if (m_sessionIdentifier.isEmpty()) {
        return;
    }
    {
        auto &sessions = backgroundSessions();
        std::lock_guard lock(sessions.lock);
        // Unregistering means a later lookup by this identifier builds a fresh fetcher.
        sessions.fetchers.remove(m_sessionIdentifier);
    }
    m_sessionIdentifier.clear();
    m_didCreateSessionIdentifier = false;
}

QList<std::shared_ptr<KVSSessionFetcher>> KVSSessionFetcher::fetchersForBackgroundSessions()
{
    // Every persisted identifier: at launch none has a live fetcher yet.
    const QStringList persisted =
        fetcherUserDefaults()->stringListValue(kKVSSessionFetcherPersistedDestinationKey).value_or(QStringList());
    QList<std::shared_ptr<KVSSessionFetcher>> fetchers;
    for (const QString &identifier : persisted) {
        // Liveness is checked before the lookup, because fetcherWithSessionIdentifier registers
        // the fetcher it makes.
        const bool wasLive = isLiveIdentifier(identifier);
        const auto fetcher = fetcherWithSessionIdentifier(identifier);
        if (!fetcher) {
            continue;
        }
        // Only newly created fetchers whose client will not reconnect itself are started here;
        // already-live fetchers are left as they are.
        if (!wasLive && !fetcher->clientWillReconnectBackgroundSession()) {
            fetcher->beginFetchWithCompletionHandler(nullptr);
        }
        fetchers.append(fetcher);
    }
    return fetchers;
}

void KVSSessionFetcher::reconnectFetchersForBackgroundSessionsOnAppLaunch(bool)
{
    // Deferred to the main queue, so the fetchers are built after the caller returns; the bool
    // argument is ignored.
    QMetaObject::invokeMethod(
        mainQueue(), [] { fetchersForBackgroundSessions(); }, Qt::QueuedConnection);
}

void KVSSessionFetcher::beginReconnectedFetch()
{
    // A reconnected fetcher has no request, so its background session may not exist yet.
    if (!m_session) {
        m_usingBackgroundSession = true;
        m_canShareSession = false;
        m_session = createSessionWithDelegate(nullptr);
    }
    std::weak_ptr<KVSSessionFetcher> weak = shared_from_this();
    std::chrono::milliseconds wait;
    {
        auto &sessions = backgroundSessions();
        std::lock_guard lock(sessions.lock);
        // The wait is read once under the lock; a later change does not affect this pending check.
        wait = sessions.taskWait;
    }
    m_session->getTasks([weak, wait](UrlSession::Tasks tasks) {
        // The task list is checked only once: if any kind of task is found, that task comes back
        // through the session's delegate callbacks.
        if (!tasks.dataTasks.isEmpty() || !tasks.uploadTasks.isEmpty() || !tasks.downloadTasks.isEmpty()) {
            return; // the first callback of the session brings the task
        }
        QTimer::singleShot(wait, mainQueue(), [weak] {
            const auto fetcher = weak.lock();
            // The timer holds only a weak pointer; a fetcher that was destroyed, got a task
            // meanwhile or already stopped is left alone.
            if (!fetcher || fetcher->m_sessionTask || fetcher->m_hasStoppedFetching) {
                return;
            }
            fetcher->removePersistedBackgroundSessionFromDefaults();
            // The persisted entry is removed first, then the session is detached from the fetcher
            // before it is invalidated, and only then is the failure reported.
            if (const auto session = std::exchange(fetcher->m_session, nullptr)) {
                session->finishTasksAndInvalidate();
            }
            fetcher->failToBeginFetchWithError(
                Error(kKVSSessionFetcherErrorDomain, KVSSessionFetcherErrorBackgroundExpiration));
        });
    });
}
