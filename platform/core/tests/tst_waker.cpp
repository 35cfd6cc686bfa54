#include "platform/core/Waker.h"

#include "testing/CoroTest.h"
#include "testing/Wait.h"

#include <QTest>

using namespace tavi;
using namespace std::chrono_literals;
using tavi::testing::runTask;
using tavi::testing::waitUntil;

namespace {

// A sender that outlives every wait on it, as a clipboard or a backend does.
class Sender : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void happened(int value);
};

QCoro::Task<> waitOnce(Sender *sender, int *resumes)
{
    Waker waker;
    waker.wakeOn(sender, &Sender::happened);
    co_await waker.next();
    ++*resumes;
}

QCoro::Task<bool> waitAtMost(Waker *waker, std::chrono::milliseconds timeout)
{
    const bool woken = co_await waker->next(timeout);
    co_return woken;
}

// A coroutine whose frame the test destroys by hand, as dropping a running task would.
struct DroppableFrame {
    struct promise_type {
        DroppableFrame get_return_object() { return {std::coroutine_handle<promise_type>::from_promise(*this)}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_void() {}
        void unhandled_exception() {}
    };
    std::coroutine_handle<> handle;
};

} // namespace

class TestWaker : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void aSignalFiredTwiceInOnePassResumesTheWaiterOnce()
    {
        Sender sender;
        int resumes = 0;
        QCoro::Task<> task = waitOnce(&sender, &resumes);

        // The waiter's frame ends at the first resume; the second emission must not
        // reach it.
        Q_EMIT sender.happened(1);
        Q_EMIT sender.happened(2);
        QCOMPARE(resumes, 0); // never inside the signal
        QVERIFY(waitUntil([&] { return task.isReady(); }));
        QCoreApplication::processEvents();
        QCOMPARE(resumes, 1);

        // The sender lives on and fires again with nobody waiting.
        Q_EMIT sender.happened(3);
        QCoreApplication::processEvents();
        QCOMPARE(resumes, 1);
    }

    void aFrameDestroyedBeforeItsResumeIsNotResumed()
    {
        Sender sender;
        bool resumed = false;
        auto waker = std::make_unique<Waker>();
        waker->wakeOn(&sender, &Sender::happened);
        std::coroutine_handle<> frame = [](Waker *w, bool *flag) -> DroppableFrame {
            co_await w->next();
            *flag = true;
        }(waker.get(), &resumed)
                                                                        .handle;

        Q_EMIT sender.happened(1);
        // A cancel: the frame, and the waker in it, go away with the resume on its way.
        frame.destroy();
        waker.reset();
        QCoreApplication::processEvents();

        QVERIFY(!resumed);
    }

    void aWakeUpWhileNobodyWaitsIsDropped()
    {
        Waker waker;
        waker.wake();
        QCoreApplication::processEvents();
        QCOMPARE(runTask(waitAtMost(&waker, 20ms)), false);
    }

    void theTimeOutResumesWithFalseAndAWakeUpWithTrue()
    {
        Sender sender;
        Waker waker;
        waker.wakeOn(&sender, &Sender::happened);
        QCOMPARE(runTask(waitAtMost(&waker, 10ms)), false);

        QTimer::singleShot(0, &sender, [&] { Q_EMIT sender.happened(1); });
        QCOMPARE(runTask(waitAtMost(&waker, 10s)), true);
    }

    void theSendersDestructionWakesTheWaiter()
    {
        auto sender = std::make_unique<Sender>();
        Waker waker;
        waker.wakeOn(sender.get(), &Sender::happened);
        QTimer::singleShot(0, [&] { sender.reset(); });
        QCOMPARE(runTask(waitAtMost(&waker, 10s)), true);
    }
};

QTEST_GUILESS_MAIN(TestWaker)
#include "tst_waker.moc"
