#pragma once

#include "Promises/PMSPromise.h"

#include <chrono>
#include <mutex>
#include <semaphore>

namespace PMS {

// The queue awaits observe on: its callbacks only record the outcome, so one thread
// serves every await.
QueuePtr PMSPromiseAwaitQueue();

// Blocks the calling thread until the promise settles, or at most `timeout` when one
// is given: then nothing is returned and the error slot holds the timed-out error
// (the promise itself goes on). Never wait without a timeout on a thread the awaited
// work itself needs (the main thread, for work on the main queue).
template<class T>
std::optional<T> PMSPromiseAwait(const PMSPromise<T> &promise, std::optional<Error> *error = nullptr,
                                 std::optional<std::chrono::nanoseconds> timeout = std::nullopt)
{
    struct Outcome {
        std::mutex mutex;
        std::optional<T> value;
        std::optional<Error> error;
        std::binary_semaphore done{0};
    };
    auto outcome = std::make_shared<Outcome>();
    promise.observeOnQueue(
        PMSPromiseAwaitQueue(),
        [outcome](const T &v) {
            {
                std::lock_guard lock(outcome->mutex);
                outcome->value = v;
            }
            outcome->done.release();
        },
        [outcome](const Error &e) {
            {
                std::lock_guard lock(outcome->mutex);
                outcome->error = e;
            }
            outcome->done.release();
        });
    if (timeout) {
        if (!outcome->done.try_acquire_for(*timeout)) {
            if (error)
                *error = Error(kPMSPromiseErrorDomain, PMSPromiseErrorCodeTimedOut);
            return std::nullopt;
        }
    } else {
        outcome->done.acquire();
    }
    std::lock_guard lock(outcome->mutex);
    if (error)
        *error = outcome->error;
    return outcome->value;
}

// Waits until every pending promise and scheduled promise callback is done: on the
// main thread its event loop turns meanwhile (sleeping while no event comes), any
// other thread sleeps between looks. True when that happened within the timeout.
bool PMSPromiseWaitForAllWithTimeout(double seconds);

} // namespace PMS
