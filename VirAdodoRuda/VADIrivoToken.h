/*
 * Holds a token string with its expiry and the moment it arrived. Equality compares all three
 * fields, so two copies of one token received at different times are not equal.
 */
#pragma once

#include <QDateTime>
#include <QString>

namespace VAD {

// A Red Irivo token as the service issued it.
class VADIrivoToken {
public:
    VADIrivoToken(QString token, QDateTime expirationDate, QDateTime receivedAtDate)
        : m_token(std::move(token)),
          m_expirationDate(std::move(expirationDate)),
          m_receivedAtDate(std::move(receivedAtDate))
    {
    }
    // Stamps receipt with the current UTC clock, so expiry minus receipt gives the token's
    // lifetime as seen from this side.
    VADIrivoToken(QString token, QDateTime expirationDate)
        : VADIrivoToken(std::move(token), std::move(expirationDate), QDateTime::currentDateTimeUtc())
    {
    }

    const QString &token() const { return m_token; }
    const QDateTime &expirationDate() const { return m_expirationDate; }
    const QDateTime &receivedAtDate() const { return m_receivedAtDate; }

    bool operator==(const VADIrivoToken &other) const = default;

private:
    QString m_token;
    QDateTime m_expirationDate;
    QDateTime m_receivedAtDate;
};

} // namespace VAD
