#include "platform/core/WaitWhile.h"

#include <QSemaphore>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <thread>

using namespace tavi;
using namespace std::chrono_literals;

class TestWaitWhile : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void nothingToWaitForEndsTheWaitEvenPastTheDeadline()
    {
        QVERIFY(waitWhile(std::chrono::steady_clock::now() - 1s, [] { return false; }));
    }

    void aDeadlineThatPassesWhileBusyEndsTheWaitUnfinished()
    {
        const auto deadline = std::chrono::steady_clock::now() + 20ms;
        int asked = 0;
        QVERIFY(!waitWhile(deadline, [&asked] {
            ++asked;
            return true;
        }));
        QVERIFY(std::chrono::steady_clock::now() >= deadline);
        QVERIFY(asked > 1);
    }

    void theMainThreadsEventsRunWhileItWaits()
    {
        bool delivered = false;
        QTimer::singleShot(0, this, [&delivered] { delivered = true; });
        QVERIFY(waitWhile(std::chrono::steady_clock::now() + 10s, [&delivered] { return !delivered; }));
    }

    // With no event coming, the main thread sleeps out each slice and looks once per
    // slice, rather than asking over and over as fast as the processor allows.
    void anIdleMainThreadSleepsBetweenLooks()
    {
        int asked = 0;
        QVERIFY(!waitWhile(
            std::chrono::steady_clock::now() + 300ms,
            [&asked] {
                ++asked;
                return true;
            },
            100ms));
        QVERIFY2(asked <= 10, qPrintable(QString::number(asked)));
    }

    void anotherThreadWaitsUntilItsConditionClears()
    {
        std::atomic<int> asked = 0;
        std::atomic<bool> busy = true;
        std::atomic<bool> finished = false;
        std::thread waiter([&] {
            finished = waitWhile(std::chrono::steady_clock::now() + 10s, [&] {
                ++asked;
                return busy.load();
            });
        });
        // Cleared only once the waiter has seen it set, so the wait really waited.
        QTRY_VERIFY(asked > 0);
        busy = false;
        waiter.join();
        QVERIFY(finished);
    }

    void workOnAnotherThreadRunsThereAndIsWaitedFor()
    {
        QThread worker;
        QObject context;
        context.moveToThread(&worker);
        worker.start();
        QThread *ranOn = nullptr;
        const bool inTime = runOnWithin(
            &context, [&ranOn] { ranOn = QThread::currentThread(); }, 10s);
        worker.quit();
        worker.wait();
        QVERIFY(inTime);
        QCOMPARE(ranOn, &worker);
    }

    // A thread held elsewhere: the wait ends unfinished, and the work still runs once
    // the thread is free.
    void workThatMissesTheLimitRunsLater()
    {
        QThread worker;
        QObject context;
        context.moveToThread(&worker);
        worker.start();
        QSemaphore held;
        QMetaObject::invokeMethod(
            &context, [&held] { held.acquire(); }, Qt::QueuedConnection);
        std::atomic<bool> ran = false;
        QVERIFY(!runOnWithin(
            &context, [&ran] { ran = true; }, 20ms));
        QVERIFY(!ran);
        held.release();
        QTRY_VERIFY(ran);
        worker.quit();
        worker.wait();
    }
};

QTEST_GUILESS_MAIN(TestWaitWhile)
#include "tst_wait_while.moc"
