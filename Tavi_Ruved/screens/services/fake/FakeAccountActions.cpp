/*
 * Records each account call as a string entry in `calls` and in the shared `journal` when set.
 * While held, the call then waits on its own PendingCall until the test settles it. Every
 * coroutine goes through call(), so the entry is logged at once, before any wait. settleNext()
 * resumes the oldest waiter that still exists, and a failure it was settled with comes back out of
 * the awaited call as a std::runtime_error. signOut() is synchronous: it logs, runs onSignOut and
 * never waits.
 */
#include "Tavi_Ruved/screens/services/fake/FakeAccountActions.h"

#include "Tavi_Ruved/screens/services/ProviderSignInError.h"

#include <QCoroSignal>

#include <stdexcept>

using namespace Qt::StringLiterals;

namespace tavi::screens {

QCoro::Task<> FakeAccountActions::call(QString entry)
{
    calls.append(entry);
    if (journal)
        journal->append(entry);
    if (!m_held)
        co_return;
    // Each held call gets its own object, so settling one resumes exactly that waiter. A pointer
    // found null after resuming is read as no failure.
    QPointer<PendingCall> pending = new PendingCall(entry, this);
    m_pending.append(pending);
    co_await qCoro(pending.data(), &PendingCall::settled);
    const std::optional<QString> failure = pending ? pending->failure : std::nullopt;
    if (pending)
        pending->deleteLater();
    if (failure)
        throw std::runtime_error(failure->toStdString());
}

int FakeAccountActions::pendingCount() const
{
    int count = 0;
    for (const QPointer<PendingCall> &pending : m_pending)
        count += pending ? 1 : 0;
    return count;
}

// Entries whose PendingCall is already gone are dropped without using up the settle. For example,
// pending [gone, A] settles A and leaves the list empty. With nothing live left, this does
// nothing.
void FakeAccountActions::settleNext(std::optional<QString> failure)
{
    while (!m_pending.isEmpty()) {
        QPointer<PendingCall> pending = m_pending.takeFirst();
        if (pending) {
            pending->settle(std::move(failure));
            return;
        }
    }
}

void FakeAccountActions::failGoogleWith(QString domain, int code, QString message)
{
    m_googleFailure = std::make_tuple(std::move(domain), code, std::move(message));
}

QCoro::Task<> FakeAccountActions::signInWithPassword(QString address, QString password)
{
    co_await call(u"signIn:%1:%2"_s.arg(address, password));
}

QCoro::Task<> FakeAccountActions::signUp(QString address, QString password)
{
    co_await call(u"signUp:%1:%2"_s.arg(address, password));
}

QCoro::Task<> FakeAccountActions::sendPasswordReset(QString address)
{
    co_await call(u"reset:"_s + address);
}

QCoro::Task<> FakeAccountActions::signInWithGoogle()
{
    co_await call(u"google"_s);
    // The provider error is raised only after the call is logged and, when held, settled. Clearing
    // it first makes only the next Google sign-in fail: failGoogleWith followed by two sign-ins
    // gives one ProviderSignInError and one success. A failure settled on the held call throws
    // inside call() first, which leaves this error armed for the next attempt.
    if (m_googleFailure) {
        const auto [domain, code, message] = *m_googleFailure;
        m_googleFailure.reset();
        throw ProviderSignInError(domain, code, message);
    }
}

QCoro::Task<> FakeAccountActions::startAppleSignIn()
{
    co_await call(u"apple"_s);
}

void FakeAccountActions::signOut()
{
    calls.append(u"signOut"_s);
    if (journal)
        journal->append(u"signOut"_s);
    if (onSignOut)
        onSignOut();
}

} // namespace tavi::screens

#include "moc_FakeAccountActions.cpp"
