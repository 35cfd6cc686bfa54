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

private:
    QPointer<QNetworkReply> m_reply;
};

} // namespace tavi
