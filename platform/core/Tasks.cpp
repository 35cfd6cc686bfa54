/*
 * Gives coroutines a shared cancel flag, a cancellable sleep and a way to start a task nobody
 * awaits. cancel() sets the flag and emits the state's signal. sleepFor waits on that signal and a
 * timer together through a Waker. launch wraps a task so that anything it throws ends up in the
 * event log.
 */
#include "platform/core/Tasks.h"

#include "platform/core/CoreLog.h"
#include "platform/core/EventLog.h"
#include "platform/core/Waker.h"

#include <QPointer>
#include <QTimer>

namespace tavi {

CancellationToken::CancellationToken() : m_state(std::make_shared<detail::CancellationState>())
{
}

void CancellationToken::cancel() const
{
    // A second cancel emits nothing, so listeners hear of it once.
    if (m_state->cancelled)
        return;
    m_state->cancelled = true;
    Q_EMIT m_state->cancelRequested();
}

bool CancellationToken::isCancelled() const
{
    return m_state->cancelled;
}

namespace {

QCoro::Task<> runLogged(QCoro::Task<> task, QString what)
{
    try {
        co_await std::move(task);
    } catch (const std::exception &e) {
        log::event(lcCore(), u"task_failed",
                   {{QStringLiteral("task"), what}, {QStringLiteral("error"), QString::fromUtf8(e.what())}});
    } catch (...) {
        log::event(lcCore(), u"task_failed",
                   {{QStringLiteral("task"), what}, {QStringLiteral("error"), QStringLiteral("unknown")}});
    }
}

} // namespace

QCoro::Task<bool> sleepFor(std::chrono::milliseconds duration, CancellationToken token)
{
    if (token.isCancelled())
        co_return false;
    // A zero or negative duration returns at once without starting a timer.
    if (duration.count() <= 0)
        co_return true;
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    Waker waker;
    waker.wakeOn(&timer, &QTimer::timeout);
    waker.wakeOn(token.state(), &detail::CancellationState::cancelRequested);
    timer.start(duration);
    // Wakes on the timer, the cancel, or the destruction of either object, whichever comes first.
    // The token is read again afterwards because the wake-up does not say which one it was.
    co_await waker.next();
    co_return !token.isCancelled();
}

void launch(QCoro::Task<> task, QString what)
{
    // The wrapper frees itself when it finishes; dropping its handle does not cancel it.
    (void)runLogged(std::move(task), std::move(what));
}

} // namespace tavi

#include "moc_Tasks.cpp"
