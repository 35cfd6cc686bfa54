#pragma once

// Test helpers for coroutines. QVERIFY/QCOMPARE expand to `return;`, which a
// coroutine cannot contain, and QCoro::waitFor never returns when the task
// throws and has no time-out; these replace both.

#include <QCoroTask>
#include <QEventLoop>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

// Usable only in coroutines returning QCoro::Task<void>: a failure is reported
// to QTest like QVERIFY/QCOMPARE/QFAIL and the coroutine ends. The calling test
// function goes on after runTask(), so call runTask() last or check
// QTest::currentTestFailed() afterwards.
#define CO_VERIFY(statement)                                                                                           \
    do {                                                                                                               \
        if (!QTest::qVerify(static_cast<bool>(statement), #statement, "", __FILE__, __LINE__))                         \
            co_return;                                                                                                 \
    } while (false)

#define CO_VERIFY2(statement, description)                                                                             \
    do {                                                                                                               \
        if (!QTest::qVerify(static_cast<bool>(statement), #statement, description, __FILE__, __LINE__))                \
            co_return;                                                                                                 \
    } while (false)

#define CO_COMPARE(actual, expected)                                                                                   \
    do {                                                                                                               \
        if (!QTest::qCompare(actual, expected, #actual, #expected, __FILE__, __LINE__))                                \
            co_return;                                                                                                 \
    } while (false)

#define CO_FAIL(message)                                                                                               \
    do {                                                                                                               \
        QTest::qFail(message, __FILE__, __LINE__);                                                                     \
        co_return;                                                                                                     \
    } while (false)

namespace tavi::testing {

inline constexpr std::chrono::milliseconds kDefaultTaskTimeout = std::chrono::seconds(10);

namespace detail {

template<typename T>
struct TaskOutcome {
    bool done = false;
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    QEventLoop *loop = nullptr;
};

// Takes the task and the outcome by value so both live in this frame: after a
// time-out runTask() has returned, and this coroutine may still be resumed
// later; it then only writes into the shared outcome.
template<typename T>
QCoro::Task<> driveTask(QCoro::Task<T> task, std::shared_ptr<TaskOutcome<T>> outcome)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
        } else {
            outcome->value.emplace(co_await task);
        }
    } catch (...) {
        outcome->error = std::current_exception();
    }
    outcome->done = true;
    if (outcome->loop) {
        outcome->loop->quit();
    }
}

} // namespace detail

// Runs a nested event loop until the task finishes and returns its result, or
// rethrows what it threw. Throws std::runtime_error("task timed out ...") when
// it has not finished after `timeout`; the task itself is left running, since
// QCoro tasks cannot be cancelled.
template<typename T>
T runTask(QCoro::Task<T> task, std::chrono::milliseconds timeout = kDefaultTaskTimeout)
{
    auto outcome = std::make_shared<detail::TaskOutcome<T>>();
    QEventLoop loop;
    outcome->loop = &loop;
    // The returned driver task is dropped on purpose: it frees itself when it ends.
    detail::driveTask<T>(std::move(task), outcome);
    if (!outcome->done) {
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        timer.start(timeout);
        loop.exec();
    }
    outcome->loop = nullptr;
    if (!outcome->done) {
        throw std::runtime_error("task timed out after " + std::to_string(timeout.count()) + " ms");
    }
    if (outcome->error) {
        std::rethrow_exception(outcome->error);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*outcome->value);
    }
}

} // namespace tavi::testing
