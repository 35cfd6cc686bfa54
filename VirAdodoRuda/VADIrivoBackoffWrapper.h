/*
 * Declares the backoff wrapper and its parts: the three backoff kinds, the record of the latest
 * failure, the classifier that maps an error to a kind, and the operation type that yields a
 * promise. applyBackoffToOperation, defined inline, first asks whether the stored state still
 * forbids attempts and, if so, answers at once with the retry-disallowed error. Otherwise it runs
 * the operation. On the utility queue it then clears the record on success or stores the failure
 * with the kind the handler picks, passing the original value or error on unchanged.
 */
#pragma once

#include "Promises/PMSPromise.h"

#include "platform/core/Error.h"

#include <QDateTime>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace VAD {

enum class VADIrivoBackoffType { None = 0, OneDay = 1, Exponential = 2 };

struct VADIrivoBackoffOperationFailure {
    QDateTime finishDate;
    tavi::Error error;
    VADIrivoBackoffType backoffType = VADIrivoBackoffType::None;
    // Zero for the first failure of a chain; it is the exponent of the exponential wait.
    qint64 retryCount = 0;

    static VADIrivoBackoffOperationFailure
    nextRetryFailureWithFailure(const std::optional<VADIrivoBackoffOperationFailure> &previous,
                                const QDateTime &finishDate, const tavi::Error &error, VADIrivoBackoffType backoffType);
};

using VADIrivoBackoffErrorHandler = std::function<VADIrivoBackoffType(const tavi::Error &)>;

template<class T>
using VADIrivoBackoffOperation = std::function<PMS::PMSPromise<T>()>;

// Refuses new attempts for a while after failures: a day after a bad-request or
// not-found answer, growing waits after other HTTP errors. Made with make_shared:
// running operations keep it alive.
class VADIrivoBackoffWrapper : public std::enable_shared_from_this<VADIrivoBackoffWrapper> {
public:
    using DateProvider = std::function<QDateTime()>;
    // A number from 0 to 999, drawn for each check.
    using RandomProvider = std::function<quint32()>;

    // Both limits are in seconds: 86400 here and 14400 (four hours) below.
    static constexpr double kOneDay = 24 * 60 * 60;
    static constexpr double kMaxExponentialInterval = 4 * 60 * 60;

    VADIrivoBackoffWrapper();
    explicit VADIrivoBackoffWrapper(DateProvider dateProvider, RandomProvider randomProvider = {});

    template<class T>
    PMS::PMSPromise<T> applyBackoffToOperation(const VADIrivoBackoffOperation<T> &operation,
                                               VADIrivoBackoffErrorHandler errorHandler)
    {
        // While blocked the operation is not called and nothing is recorded, so the existing
        // failure's wait keeps running from its own finish date.
        if (!isNextOperationAllowed())
            return PMS::PMSPromise<T>::resolvedWith(promiseWithRetryDisallowedError());
        return operation().template chainOnQueue<T>(
            queue(),
            [self = shared_from_this()](const T &value) {
                self->recordSuccess();
                return PMS::PMSResolution<T>(value);
            },
            [self = shared_from_this(), errorHandler](const tavi::Error &error) {
                // An empty handler yields None: the failure does not block later attempts, but it
                // still raises the retry count that a later exponential failure will use.
                self->recordFailure(error, errorHandler ? errorHandler(error) : VADIrivoBackoffType::None);
                return PMS::PMSResolution<T>(error);
            });
    }

    static VADIrivoBackoffErrorHandler defaultIrivoProviderErrorHandler();

    bool isNextOperationAllowed() const;
    std::optional<VADIrivoBackoffOperationFailure> lastFailure() const;
    double exponentialBackoffIntervalForFailure(const VADIrivoBackoffOperationFailure &failure) const;

private:
    static PMS::QueuePtr queue();
    tavi::Error promiseWithRetryDisallowedError() const;
    bool hasTimeIntervalPassedSinceLastFailure(const VADIrivoBackoffOperationFailure &failure, double interval) const;
    void recordSuccess();
    void recordFailure(const tavi::Error &error, VADIrivoBackoffType type);

    DateProvider m_dateProvider;
    RandomProvider m_randomProvider;
    mutable std::mutex m_mutex;
    std::optional<VADIrivoBackoffOperationFailure> m_lastFailure;
};

} // namespace VAD
