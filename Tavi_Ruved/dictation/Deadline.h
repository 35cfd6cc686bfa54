#pragma once

#include "platform/core/Tasks.h"
#include "platform/core/Waker.h"

#include <QPointer>

#include <QCoroTask>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

namespace tavi {

namespace detail {

template<typename T>
struct DeadlineRace {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    QPointer<Waker> waiting;
};

template<typename T>
QCoro::Task<> runDeadlineRace(QCoro::Task<T> task, std::shared_ptr<DeadlineRace<T>> race)
{
    try {
        T value = co_await std::move(task);
        race->value = std::move(value);
    } catch (...) {
        race->error = std::current_exception();
    }
    race->done = true;
    if (race->waiting)
        race->waiting->wake();
}

} // namespace detail

// The task's result, or nothing when it has not finished within `limit`; what it throws
// in time is thrown here. A task that loses runs on and its result is dropped, so it
// may only touch what outlives it (the process-wide services do).
template<typename T>
QCoro::Task<std::optional<T>> awaitWithin(QCoro::Task<T> task, std::chrono::milliseconds limit)
{
    auto race = std::make_shared<detail::DeadlineRace<T>>();
    Waker waker;
    race->waiting = &waker;
    launch(detail::runDeadlineRace(std::move(task), race), QStringLiteral("deadline race"));
    if (!race->done)
        co_await waker.next(limit);
    race->waiting = nullptr;
    if (!race->done)
        co_return std::nullopt;
    if (race->error)
        std::rethrow_exception(race->error);
    std::optional<T> result = std::move(race->value);
    co_return result;
}

} // namespace tavi
