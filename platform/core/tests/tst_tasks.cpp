/*
 * Checks the helpers in Tasks: sleepFor() yields true when it runs its course and false when its
 * token is cancelled, either during the sleep or before it. Copies of a CancellationToken share
 * one state. launch() logs what a task throws under the name it was given.
 */
#include "platform/core/Tasks.h"

#include "testing/CoroTest.h"
#include "testing/LogCapture.h"

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <stdexcept>

using namespace tavi;
using namespace std::chrono_literals;

namespace {
// Throws only after a real suspension, so the exception comes from resumed code and not from
// inside launch().
QCoro::Task<> failAfterASleep()
{
    co_await sleepFor(5ms);
    throw std::runtime_error("backend went away");
}
} // namespace

class TestTasks : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void sleepRunsItsCourse()
    {
        QElapsedTimer clock;
        clock.start();
        const bool elapsed = tavi::testing::runTask(sleepFor(50ms));
        QVERIFY(elapsed);
        // 47 rather than 50 leaves room for timer rounding.
        QVERIFY(clock.elapsed() >= 47);
    }

    void cancelWakesTheSleepAtOnce()
    {
        CancellationToken token;
        // The lambda holds a copy of the token; cancelling that copy also cancels the original.
        QTimer::singleShot(20ms, [token] { token.cancel(); });
        QElapsedTimer clock;
        clock.start();
        const bool elapsed = tavi::testing::runTask(sleepFor(10s, token));
        QVERIFY(!elapsed);
        // Far below the ten-second sleep, so the cancel woke it early.
        QVERIFY(clock.elapsed() < 5000);
        QVERIFY(token.isCancelled());
    }

    void anAlreadyCancelledTokenDoesNotSleep()
    {
        CancellationToken token;
        token.cancel();
        QVERIFY(!tavi::testing::runTask(sleepFor(10s, token)));
    }

    void copiesShareOneToken()
    {
        CancellationToken a;
        const CancellationToken b = a;
        b.cancel();
        QVERIFY(a.isCancelled());
    }

    void launchLogsWhatATaskThrows()
    {
        tavi::testing::LogCapture log;
        launch(failAfterASleep(), QStringLiteral("warm_up"));
        // The failure comes after a 5 ms sleep through the event loop, so this waits up to 5
        // seconds for the log.
        QTRY_VERIFY_WITH_TIMEOUT(!log.messages().isEmpty(), 5000);
        QCOMPARE(log.messages().first(), QStringLiteral("task_failed task=warm_up error=\"backend went away\""));
    }
};

QTEST_GUILESS_MAIN(TestTasks)
#include "tst_tasks.moc"
