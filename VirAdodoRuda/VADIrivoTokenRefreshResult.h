/*
 * Carries the outcome of one refresh attempt: a status plus the token's expiry and receipt dates.
 * Only the success factory fills the dates; the Never and Failure factories leave both as null
 * QDateTime values.
 */
#pragma once

#include <QDateTime>

namespace VAD {

// Never means no refresh has happened yet. The refresher schedules Never at once, Failure after a
// backoff, and Success from the token's dates.
enum class VADIrivoTokenRefreshStatus { Never = 0, Success = 1, Failure = 2 };

class VADIrivoTokenRefreshResult {
public:
    VADIrivoTokenRefreshResult(VADIrivoTokenRefreshStatus status, QDateTime expirationDate, QDateTime receivedAtDate)
        : m_status(status),
          m_tokenExpirationDate(std::move(expirationDate)),
          m_tokenReceivedAtDate(std::move(receivedAtDate))
    {
    }
    static VADIrivoTokenRefreshResult initWithStatusNever() { return {VADIrivoTokenRefreshStatus::Never, {}, {}}; }
    static VADIrivoTokenRefreshResult initWithStatusFailure() { return {VADIrivoTokenRefreshStatus::Failure, {}, {}}; }
    // The dates are used only for this status; the refresher derives the next refresh time from
    // the span between them.
    static VADIrivoTokenRefreshResult initWithStatusSuccessAndExpirationDate(QDateTime expirationDate,
                                                                             QDateTime receivedAtDate)
    {
        return {VADIrivoTokenRefreshStatus::Success, std::move(expirationDate), std::move(receivedAtDate)};
    }

    VADIrivoTokenRefreshStatus status() const { return m_status; }
    const QDateTime &tokenExpirationDate() const { return m_tokenExpirationDate; }
    const QDateTime &tokenReceivedAtDate() const { return m_tokenReceivedAtDate; }

private:
    VADIrivoTokenRefreshStatus m_status;
    QDateTime m_tokenExpirationDate;
    QDateTime m_tokenReceivedAtDate;
};

} // namespace VAD
