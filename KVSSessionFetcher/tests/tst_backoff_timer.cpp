#include "KVSSessionFetcher/BackoffTimer.h"

#include <QTest>

using tavi::net::BackoffTimer;

class TestBackoffTimer : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void waitsGrowWithEveryFailureInARow_data()
    {
        QTest::addColumn<double>("minimum");
        QTest::addColumn<double>("maximum");
        QTest::addColumn<double>("factor");
        QTest::addColumn<QList<double>>("waits");
        QTest::newRow("the first wait is the floor and each next one twice as long")
            << 1.0 << 600.0 << 2.0 << QList<double>{1, 2, 4, 8, 16};
        QTest::newRow("the ceiling holds the wait once it is reached")
            << 1.0 << 5.0 << 2.0 << QList<double>{1, 2, 4, 5, 5};
        QTest::newRow("without a ceiling the wait keeps growing")
            << 0.5 << -1.0 << 3.0 << QList<double>{0.5, 1.5, 4.5, 13.5};
        QTest::newRow("a floor above the ceiling leaves the ceiling's wait")
            << 10.0 << 4.0 << 2.0 << QList<double>{4, 4, 4};
        QTest::newRow("a factor of one waits the floor every time")
            << 1.5 << 600.0 << 1.0 << QList<double>{1.5, 1.5, 1.5};
    }

    // Attempt after attempt, as the fetch retry and the upload back-off chain them:
    // the wait taken becomes the one the next grows from.
    void waitsGrowWithEveryFailureInARow()
    {
        QFETCH(double, minimum);
        QFETCH(double, maximum);
        QFETCH(double, factor);
        QFETCH(QList<double>, waits);
        QList<double> taken;
        double previous = 0;
        for (qsizetype attempt = 0; attempt < waits.size(); ++attempt) {
            previous = BackoffTimer::capped(BackoffTimer::nextInterval(previous, factor, minimum, maximum), maximum);
            taken.append(previous);
        }
        QCOMPARE(taken, waits);
    }

    void theFloorOutgrowingTheCeilingShowsBeforeTheCap()
    {
        // The retry budget is spent when the next wait would pass the ceiling.
        QCOMPARE(BackoffTimer::nextInterval(0, 2, 10, 4), 10.0);
        QCOMPARE(BackoffTimer::capped(10, 4), 4.0);
    }

    void aWaitFiresOnceAndStaysSetUntilStopped()
    {
        BackoffTimer timer;
        int fired = 0;
        bool setWhileFiring = false;
        QObject context;
        timer.start(0.001, &context, [&] {
            ++fired;
            setWhileFiring = timer.isSet();
        });
        QVERIFY(timer.isSet());
        QTRY_COMPARE(fired, 1);
        QVERIFY(setWhileFiring);
        QVERIFY(timer.stop());
        QVERIFY(!timer.isSet());
        QVERIFY(!timer.stop());
    }

    void aStoppedWaitNeverFires()
    {
        QObject context;
        BackoffTimer stopped;
        BackoffTimer later;
        int stoppedFired = 0;
        bool laterFired = false;
        stopped.start(0.001, &context, [&] { ++stoppedFired; });
        QVERIFY(stopped.stop());
        // Had the first wait gone on, it would have ended before this one.
        later.start(0.05, &context, [&] { laterFired = true; });
        QTRY_VERIFY(laterFired);
        QCOMPARE(stoppedFired, 0);
    }

    void aWaitMayBeStoppedFromItsOwnFiring()
    {
        auto timer = std::make_unique<BackoffTimer>();
        QObject context;
        auto held = std::make_shared<int>(7);
        std::weak_ptr<int> watched = held;
        bool stoppedItself = false;
        timer->start(0.001, &context, [&timer, &stoppedItself, held] { stoppedItself = timer->stop(); });
        held.reset();
        QTRY_VERIFY(stoppedItself);
        // What the firing held is let go once it has run, not kept by a stopped timer.
        QTRY_VERIFY(watched.expired());
    }
};

QTEST_GUILESS_MAIN(TestBackoffTimer)
#include "tst_backoff_timer.moc"
