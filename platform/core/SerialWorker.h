#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace tavi {

// One thread of its own that runs submitted work one piece at a time, in order of
// due time and then of submission. Plain standard-library synchronisation, so
// thread checkers see every hand-off.
class SerialWorker {
public:
    using Clock = std::chrono::steady_clock;

    // What becomes of work still queued when the worker is destroyed.
    enum class AtEnd { RunQueued, DropQueued };

    explicit SerialWorker(AtEnd atEnd);
    // Waits for the thread to end. When the last owner lets go in work running on the
    // worker itself, the thread cannot wait for itself: it ends on its own once that
    // work returns.
    ~SerialWorker();
    SerialWorker(const SerialWorker &) = delete;
    SerialWorker &operator=(const SerialWorker &) = delete;

    void post(std::function<void()> work);
    // Work due later than other work runs after it, however early it was submitted.
    void postAt(Clock::time_point due, std::function<void()> work);
    // Returns once everything submitted before the call has run.
    void waitForDone();

private:
    struct Shared;
    static void run(Shared &shared);

    std::shared_ptr<Shared> m_shared;
    std::thread m_thread;
};

} // namespace tavi
