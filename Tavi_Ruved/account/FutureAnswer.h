#pragma once

#include <QFuture>

#include <QCoroFuture>
#include <QCoroTask>

#include <optional>

namespace tavi {

// The value a future was given, or nothing when it ended without one. A promise that is
// destroyed unfulfilled cancels its future with no result, and awaiting such a future
// for its value would read a result that was never stored.
template<typename T>
QCoro::Task<std::optional<T>> answerOf(QFuture<T> future)
{
    const QFuture<void> finished(future);
    co_await finished;
    if (future.isCanceled() || future.resultCount() == 0)
        co_return std::nullopt;
    std::optional<T> answer(future.result());
    co_return answer;
}

} // namespace tavi
