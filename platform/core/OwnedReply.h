#pragma once

#include <QNetworkReply>
#include <QPointer>

namespace tavi {

// The reply of one request, held by the call that made it: aborted if still running and
// freed when the call ends however it ends. Freed later rather than at once, because the
// call may be ending inside one of the reply's own signals.
class OwnedReply {
public:
    explicit OwnedReply(QNetworkReply *reply) : m_reply(reply) {}
    OwnedReply(const OwnedReply &) = delete;
    OwnedReply &operator=(const OwnedReply &) = delete;
    ~OwnedReply()
    {
        if (!m_reply)
            return;
        if (!m_reply->isFinished())
            m_reply->abort();
        m_reply->deleteLater();
    }

    QNetworkReply *get() const { return m_reply.data(); }
    QNetworkReply *operator->() const { return m_reply.data(); }

    // Whether the request failed below HTTP: no connection, a time-out, an abort, a refused
    // redirect, a connection lost in the middle of an answer. Such a failure wins over a
    // status already received, so a cut-off answer is never read as a short one.
    bool transportFailed() const
    {
        const QNetworkReply::NetworkError error = m_reply ? m_reply->error() : QNetworkReply::OperationCanceledError;
        return (error > QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied) ||
               error == QNetworkReply::ProtocolFailure;
    }

private:
    QPointer<QNetworkReply> m_reply;
};

} // namespace tavi
