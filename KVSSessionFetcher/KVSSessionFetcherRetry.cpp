/*
 * Decides whether and when a failed fetch is tried again, and runs the wait before the retry.
 * shouldRetryNowForStatus weighs an authorization refresh, the enabled flag, the wait and the time
 * budget. It then answers through the caller's response, either directly or by way of the retry
 * block. beginRetryTimer waits nextRetryInterval, which a 503's Retry-After overrides and the
 * backoff otherwise supplies, and records that wait as the last one for the next backoff step.
 * When the timer fires, retryTimerFired counts the retry and queues retryFetch on the delegate
 * queue, which stops the current attempt, drops its session and begins again.
 */
#include "KVSSessionFetcher/KVSSessionFetcherInternal.h"
#include "KVSSessionFetcher/UrlError.h"

#include <QLocale>
#include <QTimeZone>

#include <algorithm>

using namespace tavi::net;
using namespace tavi::net::detail;
using tavi::Error;

// ---- Retry ----

void KVSSessionFetcher::setRetryEnabled(bool enabled)
{
    // Only switching from off to on resets the schedule: a minimum picked by
    // randomMinRetryInterval, no maximum (-1), a factor of 2 and no previous wait. Calling it
    // again while already on keeps intervals set since then, and turning retry off and on again
    // starts over.
    if (enabled && !m_isRetryEnabled) {
        m_minRetryInterval = randomMinRetryInterval();
        m_maxRetryInterval = -1;
        m_retryFactor = 2;
        m_lastRetryInterval = 0;
    }
    m_isRetryEnabled = enabled;
}

void KVSSessionFetcher::setMaxRetryInterval(double seconds)
{
    // Zero or a negative value means no maximum, stored as -1.
    m_maxRetryInterval = seconds > 0 ? seconds : -1;
}

void KVSSessionFetcher::setMinRetryInterval(double seconds)
{
    // Zero or a negative value falls back to a fresh random minimum rather than to no minimum.
    m_minRetryInterval = seconds > 0 ? seconds : randomMinRetryInterval();
}

bool KVSSessionFetcher::isRetryError(const Error &error)
{
    // Status-domain errors carry the HTTP status as their code: only request timeout and the
    // gateway and unavailable answers count, so a 500 or a 404 is not retried by this test.
    if (error.domain == kKVSSessionFetcherStatusDomain) {
        return error.code == 408 || error.code == 502 || error.code == 503 || error.code == 504;
    }
    if (error.domain == kNSURLErrorDomain) {
        return error.code == kUrlErrorTimedOut || error.code == kUrlErrorNetworkConnectionLost;
    }
    return false;
}

bool KVSSessionFetcher::hasRetryAfterInterval() const
{
    const auto r = response();
    return r && r->value("Retry-After").has_value();
}

double KVSSessionFetcher::retryAfterInterval() const
{
    const auto r = response();
    const auto value = r ? r->value("Retry-After") : std::nullopt;
    return value ? retryAfterIntervalForValue(*value, QDateTime::currentDateTimeUtc()) : 0;
}

// Reads Retry-After either as an HTTP date, giving the seconds from now until then (0 when it is
// already past), or as a count of seconds. Example: with now at 12:00:00 GMT, a date of 12:02:00
// GMT gives 120, and "-5" gives 0.
double KVSSessionFetcher::retryAfterIntervalForValue(const QByteArray &value, const QDateTime &now)
{
    const QString text = QString::fromLatin1(value).trimmed();
    QDateTime date = QLocale::c().toDateTime(text, QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"));
    if (date.isValid()) {
        // toDateTime yields a local-time value for the literal GMT; setting the zone to UTC keeps
        // the fields, so the difference from now is not shifted by the local offset.
        date.setTimeZone(QTimeZone::utc());
        return std::max(0.0, now.msecsTo(date) / 1000.0);
    }
    // Whole seconds, read as far as digits go: "120abc" is 120, "abc" is 0.
    qsizetype i = 0;
    while (i < text.size() && text[i].isSpace()) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) {
        negative = text[i] == u'-';
        ++i;
    }
    double seconds = 0;
    // Reading stops once the value reaches 1e12, so a long run of digits cannot grow it further.
    for (; i < text.size() && text[i].isDigit() && seconds < 1e12; ++i) {
        seconds = seconds * 10 + text[i].digitValue();
    }
    return negative ? 0 : seconds;
}

double KVSSessionFetcher::nextRetryInterval() const
{
    // A 503 with Retry-After takes the server's wait as it is; beginRetryTimer caps it later with
    // the maximum.
    if (statusCode() == 503 && hasRetryAfterInterval()) {
        return retryAfterInterval();
    }
    return BackoffTimer::nextInterval(m_lastRetryInterval, m_retryFactor, m_minRetryInterval, m_maxRetryInterval);
}

void KVSSessionFetcher::shouldRetryNowForStatus(int status, const OptionalError &error, bool forceAssumeRetry,
                                                RetryResponse response)
{
    // Once the user has stopped the fetch nothing is retried, not even an authorization refresh.
    if (m_userStoppedFetching) {
        response(false);
        return;
    }
    bool authorizationRetry = false;
    // A 401 from a server a redirect led to is that server's business: refreshing
    // our token for it would only hand it a fresh one.
    if (m_authorizer && status == 401 && !m_hasAttemptedAuthRefresh && m_request && isCallerOrigin(m_request->url)) {
        // Only an authorizer that answers true to being primed gets the one refresh retry. The
        // flag keeps a second 401 from refreshing again, and the Authorization header is removed
        // so the retried request does not carry the old value.
        const auto primed = m_authorizer->primeForRefresh();
        if (primed && *primed) {
            m_hasAttemptedAuthRefresh = true;
            if (m_request) {
                m_request->setValue(std::nullopt, "Authorization");
            }
            authorizationRetry = true;
        }
    }
    // A Retry-After answer sets the wait, never the budget: a server that always
    // says "later" still ends within three times the longest wait.
    const double elapsed =
        m_initialRequestTime
            ? std::chrono::duration<double>(std::chrono::steady_clock::now() - *m_initialRequestTime).count()
            : 0;
    // Example: with a maximum of 60 s, a fetch 170 s after its first request is still within
    // budget, and one at 190 s is not.
    const bool withinBudget = m_maxRetryInterval <= 0 || elapsed <= 3 * m_maxRetryInterval;
    const bool canRetry =
        m_isRetryEnabled && (hasRetryAfterInterval() || nextRetryInterval() < m_maxRetryInterval) && withinBudget;
    // An authorization refresh or a forced retry goes ahead even when the schedule or the budget
    // says no.
    if (!canRetry && !authorizationRetry && !forceAssumeRetry) {
        response(false);
        return;
    }
    const Error statusErr = statusError(status, m_downloadedData, std::nullopt);
    const Error examined = error ? *error : statusErr;
    // The status is also checked on its own. Example: a transport error that is not retryable,
    // paired with a 503 status, still yields a retry.
    const bool willRetry = authorizationRetry || forceAssumeRetry || isRetryError(examined) ||
                           (!(examined == statusErr) && isRetryError(statusErr));
    // The block's answer is carried back to the session delegate queue, or to the main queue when
    // that queue is gone.
    if (m_retryBlock) {
        const auto block = m_retryBlock;
        // Always later, also when the block answers at once on this thread: the
        // decision is taken after the dispatch has run its course.
        const QPointer<QObject> queue = m_sessionDelegateQueue;
        invokeOnCallbackQueueUnlessStopped([block, willRetry, examined, response, queue] {
            block(willRetry, examined, [response, queue](bool shouldRetry) {
                QMetaObject::invokeMethod(
                    queue ? queue.data() : mainQueue(), [response, shouldRetry] { response(shouldRetry); },
                    Qt::QueuedConnection);
            });
        });
        return;
    }
    response(willRetry);
}

void KVSSessionFetcher::beginRetryTimer()
{
    // Any running timer is stopped first, which posts the stopped notification, so only one retry
    // wait is pending at a time.
    destroyRetryTimer();
    if (m_userStoppedFetching) {
        return;
    }
    const double interval = BackoffTimer::capped(nextRetryInterval(), m_maxRetryInterval);
    // Kept so the next backoff step grows from the wait actually used.
    m_lastRetryInterval = interval;
    // The pending retry keeps its fetcher alive, as the platform's timer would.
    const auto self = shared_from_this();
    m_retryTimer.start(interval, mainQueue(), [self] { self->retryTimerFired(); });
    postNotification(kKVSSessionFetcherRetryDelayStartedNotification);
}

void KVSSessionFetcher::retryTimerFired()
{
    destroyRetryTimer();
    ++m_retryCount;
    const auto self = shared_from_this();
    // The retry itself runs on the delegate queue, where the session state lives, not on the main
    // queue the timer fired on.
    QMetaObject::invokeMethod(
        delegateQueue(), [self] { self->retryFetch(); }, Qt::QueuedConnection);
}

void KVSSessionFetcher::destroyRetryTimer()
{
    if (m_retryTimer.stop()) {
        postNotification(kKVSSessionFetcherRetryDelayStoppedNotification);
    }
}

void KVSSessionFetcher::retryFetch()
{
    if (m_userStoppedFetching) {
        return;
    }
    // The attempt is stopped without releasing its callbacks, since the retried attempt must still
    // report to them.
    stopFetchReleasingCallbacks(false);
    // A background session identifier this fetcher made is forgotten before the new begin.
    if (m_didCreateSessionIdentifier) {
        forgetSessionIdentifierForFetcher();
    }
    dropSharedSession();
    beginFetchForRetry();
}
