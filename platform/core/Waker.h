#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <optional>

namespace tavi {

// Wakes a coroutine that waits for something to happen, whatever signals say so. Any
// number of wake-ups in one event-loop pass resume the waiting coroutine once, from the
// event loop rather than inside the signal that woke it, and a wake-up while nobody
// waits is dropped: look at the state before waiting, and again after. Destroying the
// waker (with the frame that holds it) drops a resume still on its way, so it is safe
// on a sender that outlives the wait, where QCoro's signal awaiter resumes a freed frame
// when the signal fires twice in one pass.
class Waker : public QObject {
public:
    explicit Waker(QObject *parent = nullptr);
    ~Waker() override;

    // Every emission of the signal wakes the waiter; so does the sender's destruction,
    // so a wait never outlives what it waits on.
    template<typename Sender, typename Signal>
    void wakeOn(const Sender *sender, Signal signal)
    {
        connect(sender, signal, this, &Waker::wake);
        connect(sender, &QObject::destroyed, this, &Waker::wake);
    }

    void wake();

    struct Awaiter {
        Waker *waker;
        std::optional<std::chrono::milliseconds> timeout;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> waiting) noexcept { waker->suspend(waiting, timeout); }
        // True when woken, false when the time-out came first.
        bool await_resume() const noexcept { return waker->m_woken; }
    };

    // Waits for the next wake-up.
    Awaiter next() { return Awaiter{this, std::nullopt}; }
    // Waits for the next wake-up, at most `timeout`; resumes with false when it ran out.
    Awaiter next(std::chrono::milliseconds timeout) { return Awaiter{this, timeout}; }

private:
    void suspend(std::coroutine_handle<> waiting, std::optional<std::chrono::milliseconds> timeout);
    void resume(bool woken);

    QTimer m_timeout;
    std::coroutine_handle<> m_waiting;
    bool m_woken = false;
};

} // namespace tavi
