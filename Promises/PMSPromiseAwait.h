#pragma once

#include "Promises/PMSPromise.h"

#include <semaphore>

namespace PMS {

// The queue awaits observe on: its callbacks only record the outcome, so one thread
// serves every await.
QueuePtr PMSPromiseAwaitQueue();

// Blocks the calling thread until the promise settles. Never call it from a thread
// the awaited work itself needs (the main thread, for work on the main queue).
template <class T> std::optional<T> PMSPromiseAwait(const PMSPromise<T> &promise, std::optional<Error> *error = nullptr)
{
    struct Outcome {
        std::optional<T> value;
        std::optional<Error> error;
        std::binary_semaphore done{0};
    };
    auto outcome = std::make_shared<Outcome>();
    promise.observeOnQueue(
        PMSPromiseAwaitQueue(),
        [outcome](const T &v) {
            outcome->value = v;
            outcome->done.release();
        },
        [outcome](const Error &e) {
            outcome->error = e;
            outcome->done.release();
        });
    outcome->done.acquire();
    if (error)
        *error = outcome->error;
    return outcome->value;
}

// Waits until every pending promise and scheduled promise callback is done, turning
// this thread's event loop meanwhile. True when that happened within the timeout.
bool PMSPromiseWaitForAllWithTimeout(double seconds);

} // namespace PMS
