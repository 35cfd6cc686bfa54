/*
 * Keeps the memory behind VADIrivoBackoffWrapper. Each recorded failure stores its finish time,
 * its error, its backoff kind and a retry count that grows by one per consecutive failure; a
 * success clears the record. isNextOperationAllowed compares the time since the last failure with
 * the wait for its kind: none, one day, or an exponential wait with random jitter capped at four
 * hours. The clock and random source can be injected and default to the UTC clock and the global
 * generator. Every read or write of the last failure happens under the mutex.
 */
#include "VirAdodoRuda/VADIrivoBackoffWrapper.h"

#include "VirAdodoRuda/VADIrivoErrorUtil.h"
#include "VirAdodoRuda/VADIrivoHTTPError.h"

#include <QRandomGenerator>

#include <cmath>

namespace VAD {

VADIrivoBackoffOperationFailure VADIrivoBackoffOperationFailure::nextRetryFailureWithFailure(
    const std::optional<VADIrivoBackoffOperationFailure> &previous, const QDateTime &finishDate,
    const tavi::Error &error, VADIrivoBackoffType backoffType)
{
    // The first failure has count 0 and each following one adds 1, whatever its kind, until
    // recordSuccess clears the chain.
    return {finishDate, error, backoffType, previous ? previous->retryCount + 1 : 0};
}

// Passing nullptr leaves both providers empty, so the constructor below installs the defaults.
VADIrivoBackoffWrapper::VADIrivoBackoffWrapper() : VADIrivoBackoffWrapper(nullptr)
{
}

// Empty providers are replaced, so a wrapper never calls an empty function. The default draw is 0
// to 999, matching RandomProvider's range.
VADIrivoBackoffWrapper::VADIrivoBackoffWrapper(DateProvider dateProvider, RandomProvider randomProvider)
    : m_dateProvider(dateProvider ? std::move(dateProvider) : [] { return QDateTime::currentDateTimeUtc(); }),
      m_randomProvider(randomProvider ? std::move(randomProvider)
                                      : [] { return QRandomGenerator::global()->bounded(1000u); })
{
}

PMS::QueuePtr VADIrivoBackoffWrapper::queue()
{
    return PMS::DispatchQueue::global(PMS::DispatchQueue::QualityOfService::Utility);
}

VADIrivoBackoffErrorHandler VADIrivoBackoffWrapper::defaultIrivoProviderErrorHandler()
{
    return [](const tavi::Error &error) {
        // An error without an HTTP status, such as a transport failure, never causes a backoff.
        const std::optional<int> status = VADIrivoHTTPError::statusCode(error);
        if (!status)
            return VADIrivoBackoffType::None;
        // 400 and 404 wait a day; any other status from 400 up, such as 429 or 503, backs off
        // exponentially; anything lower does not block.
        if (*status == 400 || *status == 404)
            return VADIrivoBackoffType::OneDay;
        if (*status >= 400)
            return VADIrivoBackoffType::Exponential;
        return VADIrivoBackoffType::None;
    };
}

std::optional<VADIrivoBackoffOperationFailure> VADIrivoBackoffWrapper::lastFailure() const
{
    std::lock_guard lock(m_mutex);
    return m_lastFailure;
}

bool VADIrivoBackoffWrapper::isNextOperationAllowed() const
{
    std::lock_guard lock(m_mutex);
    if (!m_lastFailure)
        return true;
    switch (m_lastFailure->backoffType) {
    case VADIrivoBackoffType::None: return true;
    case VADIrivoBackoffType::OneDay: return hasTimeIntervalPassedSinceLastFailure(*m_lastFailure, kOneDay);
    case VADIrivoBackoffType::Exponential:
        // The jitter is drawn again on every check, so for the same failure the required wait can
        // differ from one call to the next.
        return hasTimeIntervalPassedSinceLastFailure(*m_lastFailure,
                                                     exponentialBackoffIntervalForFailure(*m_lastFailure));
    }
    return true;
}

bool VADIrivoBackoffWrapper::hasTimeIntervalPassedSinceLastFailure(const VADIrivoBackoffOperationFailure &failure,
                                                                   double interval) const
{
    // A failure without a valid finish date counts as long past.
    if (!failure.finishDate.isValid())
        return true;
    // Milliseconds are turned into seconds, the unit of every interval here. A clock earlier than
    // finishDate gives a negative value, and the wait continues.
    const double elapsed = double(failure.finishDate.msecsTo(m_dateProvider())) / 1000.0;
    return elapsed >= interval;
}

double
VADIrivoBackoffWrapper::exponentialBackoffIntervalForFailure(const VADIrivoBackoffOperationFailure &failure) const
{
    // u lies in [0, 0.999]; the % 1000 also keeps custom providers in that range. Example:
    // retryCount 3 and u 0.5 give 8 × 1.25 = 10 s. From retryCount 14, 16384 s exceeds the 14400 s
    // cap.
    const double u = double(m_randomProvider() % 1000) / 1000.0;
    const double interval = std::pow(2.0, double(failure.retryCount)) * (1.0 + 0.5 * u);
    return std::min(interval, kMaxExponentialInterval);
}

tavi::Error VADIrivoBackoffWrapper::promiseWithRetryDisallowedError() const
{
    // lastFailure() takes the mutex itself, so this method must not hold it.
    const auto failure = lastFailure();
    QString text;
    if (failure) {
        // The description when the error has one of its own, else its failure reason.
        text = failure->error.userInfo.value(tavi::Error::localizedDescriptionKey).toString();
        if (text.isEmpty())
            text = VADIrivoErrorUtil::failureReason(failure->error);
    }
    return VADIrivoErrorUtil::errorWithFailureReason(
        QStringLiteral("Too many attempts. Underlying error: %1").arg(text));
}

void VADIrivoBackoffWrapper::recordSuccess()
{
    std::lock_guard lock(m_mutex);
    m_lastFailure.reset();
}

void VADIrivoBackoffWrapper::recordFailure(const tavi::Error &error, VADIrivoBackoffType type)
{
    // The clock is read before locking, so the injected provider never runs under the mutex.
    const QDateTime now = m_dateProvider();
    std::lock_guard lock(m_mutex);
    m_lastFailure = VADIrivoBackoffOperationFailure::nextRetryFailureWithFailure(m_lastFailure, now, error, type);
}

} // namespace VAD
