/*
 * Tests how the token refresher schedules refreshes: the delay after a success, backoff after
 * failures, replacing timers, and the one-shot timer itself. Fixture gives the refresher a fixed
 * clock, a chosen random value and a timer factory. The factory records each requested fire date,
 * can refuse to make a timer, and never stores the callback, so its timers never fire. The handler
 * therefore runs only when the refresher calls it directly. lastDelaySeconds turns the most recent
 * fire date into seconds after kNow, which makes delays exact whole numbers.
 */
#include "VirAdodoRuda/VADIrivoTokenRefresher.h"

#include <QScopeGuard>
#include <QTest>

#include <atomic>
#include <future>
#include <mutex>

using namespace VAD;

namespace {

// A fixed "now" handed to the refresher as its clock, so delays computed from it are exact.
const QDateTime kNow = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);

// Records only whether the refresher invalidated it, which shows whether a pending timer was
// replaced.
class RecordedTimer : public VADIrivoTimerProtocol {
public:
    void invalidate() override { invalidated = true; }
    std::atomic<bool> invalidated{false};
};

struct Fixture {
    // Guards timerDates, timers and refuseTimers, which the factory touches. lastDelaySeconds and
    // the invalidation check lock it too.
    std::mutex mutex;
    std::vector<QDateTime> timerDates;
    std::vector<std::shared_ptr<RecordedTimer>> timers;
    // When set, the factory still records the date but returns no timer.
    bool refuseTimers = false;
    std::shared_ptr<VADIrivoSettings> settings = std::make_shared<VADIrivoSettings>();
    // The value the refresher's random source returns; it adds jitter to the backoff delay.
    quint32 random = 0;
    std::shared_ptr<VADIrivoTokenRefresher> refresher;
    std::atomic<int> handlerCalls{0};

    explicit Fixture(bool autoRefresh = true)
    {
        // Set before the refresher is built, so a Fixture(false) refresher starts with
        // auto-refresh off.
        settings->setIsTokenAutoRefreshEnabled(autoRefresh);
        refresher = std::make_shared<VADIrivoTokenRefresher>(
            VADIrivoTokenRefreshResult::initWithStatusNever(),
            [this](const QDateTime &date, const PMS::QueuePtr &,
                   std::function<void()>) -> std::shared_ptr<VADIrivoTimerProtocol> {
                std::lock_guard lock(mutex);
                timerDates.push_back(date);
                if (refuseTimers)
                    return nullptr;
                auto timer = std::make_shared<RecordedTimer>();
                timers.push_back(timer);
                return timer;
            },
            settings, [] { return kNow; }, [this] { return random; });
    }
    void setCountingHandler()
    {
        // Counts calls and never calls the completion, so no result comes back from these
        // handlers.
        refresher->setTokenRefreshHandler([this](VADIrivoTokenRefreshCompletion) { ++handlerCalls; });
    }
    qint64 lastDelaySeconds()
    {
        std::lock_guard lock(mutex);
        // Returns -1 if no timer has been requested yet.
        return timerDates.empty() ? -1 : kNow.secsTo(timerDates.back());
    }
};

} // namespace

class TestRefresher : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The rows expect a delay of received + (expiry - received) / 2 + 300 s, capped at the expiry
    // and never under 60 s. For 0 and 3600: 1800 + 300 = 2100. For 0 and 300: 450 is capped to
    // 300. For -1000 and 30: -185, then capped to 30, then raised to 60. For an expiry of -10:
    // raised to 60.
    void successSchedulesHalfwayPlusFiveMinutes_data()
    {
        QTest::addColumn<int>("receivedOffset");
        QTest::addColumn<int>("expiryOffset");
        QTest::addColumn<int>("expectedDelay");
        QTest::newRow("an hour-long token refreshes after 2100 s") << 0 << 3600 << 2100;
        QTest::newRow("a five-minute token refreshes at its expiry") << 0 << 300 << 300;
        QTest::newRow("a token expiring in 30 s waits the minimum minute") << -1000 << 30 << 60;
        QTest::newRow("an expiry before receipt waits the minimum minute") << 0 << -10 << 60;
    }
    void successSchedulesHalfwayPlusFiveMinutes()
    {
        QFETCH(int, receivedOffset);
        QFETCH(int, expiryOffset);
        QFETCH(int, expectedDelay);
        Fixture f;
        const auto result = VADIrivoTokenRefreshResult::initWithStatusSuccessAndExpirationDate(
            kNow.addSecs(expiryOffset), kNow.addSecs(receivedOffset));
        // Only the computed date is checked; no timer is needed for that.
        QCOMPARE(kNow.secsTo(f.refresher->nextRefreshDateWithTokenRefreshResult(result)), qint64(expectedDelay));
    }

    void failuresBackOffUpToTheCap()
    {
        // Retry count 0 waits 0 s, count 1 waits 30 s, each further count doubles, and from count
        // 6 on the delay stays at 960 s.
        const std::vector<double> expected{0, 30, 60, 120, 240, 480, 960, 960};
        for (qint64 count = 0; count < qint64(expected.size()); ++count) {
            QCOMPARE(VADIrivoTokenRefresher::backoffTimeForRetryCount(count, 0), expected[count]);
            // With random value 999 the delay rises by at most 0.999 s and never passes the 960 s
            // cap.
            const double withJitter = VADIrivoTokenRefresher::backoffTimeForRetryCount(count, 999);
            QVERIFY(withJitter >= expected[count] && withJitter <= std::min(expected[count] + 0.999, 960.0));
        }
        // Even a very large retry count still gives exactly the cap.
        QCOMPARE(VADIrivoTokenRefresher::backoffTimeForRetryCount(1000, 5), 960.0);
    }

    void consecutiveFailuresGrowAndASuccessResets()
    {
        Fixture f;
        // Jitter from this value stays under one second, so secsTo still reports the exact backoff
        // steps checked below.
        f.random = 500;
        f.setCountingHandler();
        // The "never" result refreshes at once when the handler is set, without a timer.
        QTRY_COMPARE(f.handlerCalls.load(), 1); // the "never" result refreshes at once
        // Three failures give retry count 3, which backs off 120 s.
        for (int i = 0; i < 3; ++i)
            f.refresher->updateWithRefreshResult(VADIrivoTokenRefreshResult::initWithStatusFailure());
        QCOMPARE(f.refresher->retryCount(), 3);
        QCOMPARE(f.lastDelaySeconds(), 120);
        // A success sets the retry count back to 0, so the next failure is retry 1 and waits 30 s.
        f.refresher->updateWithRefreshResult(
            VADIrivoTokenRefreshResult::initWithStatusSuccessAndExpirationDate(kNow.addSecs(3600), kNow));
        QCOMPARE(f.refresher->retryCount(), 0);
        f.refresher->updateWithRefreshResult(VADIrivoTokenRefreshResult::initWithStatusFailure());
        QCOMPARE(f.lastDelaySeconds(), 30);
        // Every new schedule replaces the pending timer.
        std::lock_guard lock(f.mutex);
        // Every timer except the newest must have been invalidated; only the latest schedule stays
        // pending.
        for (size_t i = 0; i + 1 < f.timers.size(); ++i)
            QVERIFY(f.timers[i]->invalidated);
        QVERIFY(!f.timers.back()->invalidated);
    }

    void autoRefreshOffWhenTheHandlerIsSetStartsNothing()
    {
        // Auto-refresh is off when the handler is set, so the initial "never" result calls
        // nothing.
        Fixture f(false);
        f.setCountingHandler();
        // Turning it on afterwards does not start a refresh by itself. The update below schedules
        // a 2100 s timer, but no handler call follows and only that one date is recorded.
        f.settings->setIsTokenAutoRefreshEnabled(true);
        f.refresher->updateWithRefreshResult(
            VADIrivoTokenRefreshResult::initWithStatusSuccessAndExpirationDate(kNow.addSecs(3600), kNow));
        QCOMPARE(f.lastDelaySeconds(), 2100);
        QCOMPARE(f.handlerCalls.load(), 0);
        QCOMPARE(f.timerDates.size(), size_t(1));
    }

    void aTimerThatCannotBeMadeRefreshesAtOnce()
    {
        Fixture f;
        f.setCountingHandler();
        QTRY_COMPARE(f.handlerCalls.load(), 1);
        // When no timer can be made for the next schedule, the refresher falls back to calling the
        // handler right away, which makes the count 2.
        f.refuseTimers = true;
        f.refresher->updateWithRefreshResult(
            VADIrivoTokenRefreshResult::initWithStatusSuccessAndExpirationDate(kNow.addSecs(3600), kNow));
        QTRY_COMPARE(f.handlerCalls.load(), 2);
    }

    void theHandlerReportsBackAndReschedules()
    {
        Fixture f;
        f.refresher->setTokenRefreshHandler([](VADIrivoTokenRefreshCompletion completion) {
            // The handler reports a one-hour success at once, and the refresher schedules from it:
            // 1800 + 300 = 2100 s.
            completion(VADIrivoTokenRefreshResult::initWithStatusSuccessAndExpirationDate(kNow.addSecs(3600), kNow));
        });
        QTRY_COMPARE(f.lastDelaySeconds(), 2100);
    }

    void aOneShotTimerFiresOnceUnlessInvalidated()
    {
        // A real serial queue, so the real timer's firing and cancelling can be checked.
        auto queue = PMS::DispatchQueue::serial(QStringLiteral("timer-test"));
        // A fire date already in the past, or a null callback, makes no timer.
        QVERIFY(!VADIrivoTimer::timerFireDate(QDateTime::currentDateTimeUtc().addSecs(-1), queue, [] {}));
        QVERIFY(!VADIrivoTimer::timerFireDate(QDateTime::currentDateTimeUtc().addSecs(1), queue, nullptr));
        std::atomic<int> fired{0};
        auto timer =
            VADIrivoTimer::timerFireDate(QDateTime::currentDateTimeUtc().addMSecs(20), queue, [&] { ++fired; });
        QVERIFY(timer);
        QTRY_COMPARE(fired.load(), 1);
        // The queue is kept busy until the timer has been invalidated, so it cannot fire
        // first however long this thread is kept off the processor.
        auto gate = std::make_shared<std::promise<void>>();
        std::shared_future<void> opened = gate->get_future().share();
        std::atomic<bool> queueHeld{false};
        // This task blocks the serial queue until the gate is opened, so nothing queued after it
        // can run yet.
        queue->async([&queueHeld, opened] {
            queueHeld = true;
            opened.wait();
        });
        // If a QTRY check fails and returns early, the guard opens the gate, so the blocked queue
        // task is not left waiting forever.
        auto openGateOnFailure = qScopeGuard([gate] { gate->set_value(); });
        QTRY_VERIFY(queueHeld.load());
        std::atomic<int> cancelledFired{0};
        auto cancelled = VADIrivoTimer::timerFireDate(QDateTime::currentDateTimeUtc().addMSecs(20), queue,
                                                      [&] { ++cancelledFired; });
        // Cancelled while the queue is still blocked, before its fire time can be handled.
        cancelled->invalidate();
        // Fires 20 ms after the cancelled timer would have. Once it has run, the cancelled timer's
        // time is surely past.
        auto marker =
            VADIrivoTimer::timerFireDate(QDateTime::currentDateTimeUtc().addMSecs(40), queue, [&] { ++fired; });
        // Dismissing the guard stops a second set_value at scope exit; setting an already-set
        // std::promise throws std::future_error.
        openGateOnFailure.dismiss();
        gate->set_value();
        QTRY_COMPARE(fired.load(), 2); // fires after the cancelled one's time
        QCOMPARE(cancelledFired.load(), 0);
    }
};

QTEST_GUILESS_MAIN(TestRefresher)
#include "tst_vad_refresher.moc"
