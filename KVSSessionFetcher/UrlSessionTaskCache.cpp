/*
 * Decides whether a finished data task's response goes into the cache of the session's network
 * access manager, lets the delegate keep, replace or drop the proposed entry, and writes it.
 * offerResponseToCache ends the task once that choice is made, whether or not anything is stored;
 * storeInCache builds Qt cache metadata from the chosen response's headers.
 */
#include "KVSSessionFetcher/UrlSessionTask.h"

#include "KVSSessionFetcher/UrlSession.h"

#include <QAbstractNetworkCache>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkCacheMetaData>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTimeZone>

namespace tavi::net {

bool UrlSessionTask::mayCacheResponse() const
{
    const auto session = m_session.lock();
    // An answer given to someone who said who they are is never kept: the cache
    // is keyed by URL alone and would hand it to the next fetch of that URL.
    if (!session || !session->networkAccessManager()->cache() || m_kind != Kind::Data || m_completionHandler ||
        m_attempt.responseFromCache || m_attempt.authorized || method() != "GET" || !m_response ||
        m_response->statusCode != 200) {
        return false;
    }
    const QByteArray asked = m_currentRequest.value("Cache-Control").value_or(QByteArray()).toLower();
    const QByteArray answered = m_response->value("Cache-Control").value_or(QByteArray()).toLower();
    // Plain substring checks: "no-store" or "private" anywhere in the header, in any case,
    // refuses.
    return !asked.contains("no-store") && !answered.contains("no-store") && !answered.contains("private");
}

void UrlSessionTask::offerResponseToCache()
{
    // The collected body is moved out, so it is offered only once.
    const CachedUrlResponse proposed{*m_response, std::exchange(m_attempt.cacheBody, {})};
    const auto delegate = this->delegate();
    const auto session = m_session.lock();
    if (!delegate || !session) {
        storeInCache(proposed);
        complete(std::nullopt);
        return;
    }
    // The flag lets one answer complete the task; a second answer finds it cleared and returns.
    m_awaitingCacheAnswer = true;
    std::weak_ptr<UrlSessionTask> weak = weak_from_this();
    const quint64 generation = m_generation;
    delegate->willCacheResponse(*session, *this, proposed, [weak, generation](std::optional<CachedUrlResponse> chosen) {
        const auto task = weak.lock();
        if (!task || task->m_generation != generation || !task->m_awaitingCacheAnswer ||
            task->m_state != State::Running) {
            return;
        }
        task->m_awaitingCacheAnswer = false;
        if (chosen) {
            task->storeInCache(*chosen);
        }
        // A declined entry only skips storing; the task completes either way.
        task->complete(std::nullopt);
    });
}

void UrlSessionTask::storeInCache(const CachedUrlResponse &cached)
{
    const auto session = m_session.lock();
    QAbstractNetworkCache *cache = session ? session->networkAccessManager()->cache() : nullptr;
    if (!cache) {
        return;
    }
    const auto httpDate = [](const std::optional<QByteArray> &value) {
        // Only the fixed "ddd, dd MMM yyyy HH:mm:ss GMT" form parses; any other form or a missing
        // header gives an invalid date.
        QDateTime date = value ? QLocale::c().toDateTime(QString::fromLatin1(value->trimmed()),
                                                         QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"))
                               : QDateTime();
        date.setTimeZone(QTimeZone::utc());
        return date;
    };
    QNetworkCacheMetaData metaData;
    metaData.setUrl(cached.response.url.isValid() ? cached.response.url : m_currentRequest.url);
    metaData.setRawHeaders(cached.response.headers);
    metaData.setAttributes({{QNetworkRequest::HttpStatusCodeAttribute, cached.response.statusCode}});
    metaData.setLastModified(httpDate(cached.response.value("Last-Modified")));
    static const QRegularExpression maxAge(QStringLiteral(R"(max-age\s*=\s*(\d+))"),
                                           QRegularExpression::CaseInsensitiveOption);
    const auto match = maxAge.match(QString::fromLatin1(cached.response.value("Cache-Control").value_or(QByteArray())));
    // max-age wins over Expires: "max-age=60" expires sixty seconds from now.
    if (match.hasMatch()) {
        metaData.setExpirationDate(QDateTime::currentDateTimeUtc().addSecs(match.captured(1).toLongLong()));
    } else {
        metaData.setExpirationDate(httpDate(cached.response.value("Expires")));
    }
    metaData.setSaveToDisk(true);
    // prepare may give no device, in which case nothing is written.
    if (QIODevice *device = cache->prepare(metaData)) {
        device->write(cached.data);
        cache->insert(device);
    }
}

} // namespace tavi::net
