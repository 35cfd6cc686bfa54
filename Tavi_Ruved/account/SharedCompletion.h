#pragma once

#include <QObject>
#include <QPointer>

#include <coroutine>
#include <exception>
#include <memory>
#include <vector>

namespace tavi {

// One piece of work that several coroutines wait for: each waiter is resumed once it
// ends, from the event loop of `context` rather than inside finish(), and gets the
// work's exception if it failed. Waiters hold it through a shared_ptr so it outlives
// whoever started the work.
class SharedCompletion {
public:
    explicit SharedCompletion(QObject *context) : m_context(context) {}

    bool isFinished() const { return m_finished; }

    void finish(std::exception_ptr error = nullptr);

    // co_await SharedCompletion::wait(completion)
    static auto wait(std::shared_ptr<SharedCompletion> completion)
    {
        struct Awaiter {
            std::shared_ptr<SharedCompletion> completion;
            bool await_ready() const noexcept { return completion->m_finished; }
            void await_suspend(std::coroutine_handle<> waiting) { completion->m_waiters.push_back(waiting); }
            void await_resume() const
            {
                if (completion->m_error)
                    std::rethrow_exception(completion->m_error);
            }
        };
        return Awaiter{std::move(completion)};
    }

private:
    QPointer<QObject> m_context;
    bool m_finished = false;
    std::exception_ptr m_error;
    std::vector<std::coroutine_handle<>> m_waiters;
};

} // namespace tavi
