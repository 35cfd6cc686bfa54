/*
 * A session that tests sign in and out by hand. Token requests can be parked in a loop that waits
 * for the release signal, or made to fail. Two counters tell how many requests started and how
 * many finished.
 */
#include "Tavi_Ruved/services/fake/FakeAuthManager.h"

#include "Tavi_Ruved/services/TaviBackendError.h"
#include "platform/core/Waker.h"

#include <stdexcept>

namespace tavi {

std::optional<QString> FakeAuthManager::currentUID() const
{
    // A live session's uid comes first; the stored uid answers only when there is no session.
    if (m_session)
        return m_session->uid;
    return m_storedUID;
}

void FakeAuthManager::holdTokenRequests(bool hold)
{
    m_holdTokens = hold;
    // Only a release emits the signal; holding again wakes nobody.
    if (!hold)
        Q_EMIT tokenRequestsReleased();
}

QCoro::Task<QString> FakeAuthManager::validIDToken()
{
    ++m_tokenRequestCount;
    if (m_holdTokens) {
        // The waker is connected before the loop, so a release emitted while the coroutine is
        // suspended is not missed.
        Waker released;
        released.wakeOn(this, &FakeAuthManager::tokenRequestsReleased);
        // The flag is checked again after each wake, so a hold set again before the coroutine
        // resumes keeps it waiting.
        while (m_holdTokens)
            co_await released.next();
    }
    ++m_tokenAnswerCount;
    // The failure is checked after the hold, so a request parked before failTokenRequestsWith()
    // still fails when it is released.
    if (m_tokenFailure)
        throw std::runtime_error(m_tokenFailure->toStdString());
    if (!m_session)
        throw TaviBackendError::authRequired();
    // A copy: QCoro 0.8 moves from a non-const lvalue given to co_return, which would
    // empty the session's own token.
    const QString token = m_session->idToken;
    co_return token;
}

QCoro::Task<> FakeAuthManager::handleAppleCallback(QUrl url)
{
    m_appleCallbacks.append(url);
    co_return;
}

void FakeAuthManager::publish(const AuthSession &session)
{
    m_session = session;
    Q_EMIT sessionChanged();
}

void FakeAuthManager::setSignOutUnfinished(bool unfinished)
{
    m_signOutUnfinished = unfinished;
    Q_EMIT signOutUnfinishedChanged();
}

void FakeAuthManager::signOut()
{
    m_session.reset();
    Q_EMIT sessionChanged();
}

} // namespace tavi

#include "moc_FakeAuthManager.cpp"
