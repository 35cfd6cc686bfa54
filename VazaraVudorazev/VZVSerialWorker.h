#pragma once

#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace VZV {

// One thread running submitted work in submission order. Plain standard-library
// synchronisation, so thread checkers see every hand-off.
class VZVSerialWorker {
public:
    explicit VZVSerialWorker(const QString &name);
    ~VZVSerialWorker();
    VZVSerialWorker(const VZVSerialWorker &) = delete;
    VZVSerialWorker &operator=(const VZVSerialWorker &) = delete;

    void start(std::function<void()> work);
    // Returns once everything submitted before the call has run.
    void waitForDone();

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable wake;
        std::condition_variable idle;
        std::deque<std::function<void()>> tasks;
        bool running = false;
        bool stop = false;
    };
    std::shared_ptr<Shared> m_shared;
    std::thread m_thread;
};

} // namespace VZV
