/*
 * Checks runTask, which drives a QCoro task to completion from a plain test slot, and the
 * CO_VERIFY, CO_COMPARE and CO_FAIL checks meant for coroutines. Each small coroutine above the
 * test class suspends on a QCoro timer before it returns, throws or checks, so runTask has to run
 * the event loop to finish it. The slots check that a result comes back, that an exception reaches
 * the caller, that a task outliving its timeout ends in a runtime_error, and that a failed
 * coroutine check is reported and stops the coroutine.
 */
#include "testing/CoroTest.h"

#include <QCoroTimer>
#include <QTest>

#include <chrono>
#include <stdexcept>

using namespace std::chrono_literals;
using tavi::testing::runTask;

namespace {

QCoro::Task<int> answerAfterSleeping()
{
    co_await QCoro::sleepFor(10ms);
    co_return 42;
}

// The two data rows differ only in whether the throw comes before or after the task's first
// suspension.
QCoro::Task<int> throwing(bool suspendFirst)
{
    if (suspendFirst) {
        co_await QCoro::sleepFor(10ms);
    }
    throw std::invalid_argument("boom");
    co_return 0;
}

QCoro::Task<> neverEnding()
{
    co_await QCoro::sleepFor(std::chrono::hours(1));
}

enum class Check { Verify, Compare, Fail };

QCoro::Task<> failingCheck(Check check, bool *reachedEnd)
{
    co_await QCoro::sleepFor(1ms);
    switch (check) {
    case Check::Verify: CO_VERIFY(1 + 1 == 3); break;
    case Check::Compare: CO_COMPARE(1 + 1, 3); break;
    case Check::Fail: CO_FAIL("deliberate");
    }
    *reachedEnd = true;
}

} // namespace

Q_DECLARE_METATYPE(Check)

class TestCoroTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void runTaskReturnsTheResultOfASuspendedTask() { QCOMPARE(runTask(answerAfterSleeping()), 42); }

    void runTaskRethrowsWhatTheTaskThrew_data()
    {
        QTest::addColumn<bool>("suspendFirst");
        QTest::newRow("a task that throws before suspending") << false;
        QTest::newRow("a task that throws after suspending") << true;
    }

    void runTaskRethrowsWhatTheTaskThrew()
    {
        QFETCH(bool, suspendFirst);
        try {
            runTask(throwing(suspendFirst), 5s);
            QFAIL("runTask returned normally");
        } catch (const std::invalid_argument &error) {
            QCOMPARE(QByteArray(error.what()), QByteArray("boom"));
        }
    }

    void runTaskGivesUpOnATaskThatNeverEnds()
    {
        try {
            // The one-hour sleep far outlasts the 50 ms limit, so only the timeout can end runTask
            // here.
            runTask(neverEnding(), 50ms);
            QFAIL("runTask returned normally");
        } catch (const std::runtime_error &error) {
            QVERIFY2(QByteArray(error.what()).contains("task timed out"), error.what());
        }
    }

    // Each check must be reported to QTest (here as the expected failure) and
    // end the coroutine at once.
    void coroutineChecksReportAndStop_data()
    {
        QTest::addColumn<Check>("check");
        QTest::newRow("CO_VERIFY on a false statement") << Check::Verify;
        QTest::newRow("CO_COMPARE on different values") << Check::Compare;
        QTest::newRow("CO_FAIL") << Check::Fail;
    }

    void coroutineChecksReportAndStop()
    {
        QFETCH(Check, check);
        bool reachedEnd = false;
        // The expected failure has to be used up by the check inside the coroutine; otherwise the
        // passing QVERIFY below would count as an unexpected pass, and reachedEnd staying false
        // shows the coroutine stopped at its check.
        QEXPECT_FAIL("", "the coroutine fails on purpose", Abort);
        runTask(failingCheck(check, &reachedEnd));
        QVERIFY(!reachedEnd);
    }
};

QTEST_GUILESS_MAIN(TestCoroTest)
#include "tst_corotest.moc"
