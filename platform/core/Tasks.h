#pragma once

#include <QObject>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <memory>

namespace tavi {

namespace detail {
class CancellationState : public QObject {
    Q_OBJECT
public:
    bool cancelled = false;
Q_SIGNALS:
    void cancelRequested();
};
} // namespace detail

// A shared flag that a waiting task checks and that wakes its sleeps. Copies share
// one state; a default-constructed token can be cancelled like any other.
class CancellationToken {
public:
    CancellationToken();

    void cancel() const;
    bool isCancelled() const;

    // Emits cancelRequested() once, on the thread that cancels.
    QObject *notifier() const { return m_state.get(); }
    detail::CancellationState *state() const { return m_state.get(); }

private:
    std::shared_ptr<detail::CancellationState> m_state;
};

// Suspends for `duration` on the calling thread's event loop. Returns true when the
// time ran out and false when the token was cancelled before the sleep ended (or
// already was).
// Uses a precise timer: the shortcut and paste timings are short enough that a
// coarse timer's 5% slack matters.
QCoro::Task<bool> sleepFor(std::chrono::milliseconds duration, CancellationToken token = {});

// Runs a task nobody awaits. What it throws is logged under `what`, because an
// exception in a dropped task otherwise disappears without a trace.
void launch(QCoro::Task<> task, QString what);

} // namespace tavi
