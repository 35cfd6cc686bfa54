/*
 * Qt tests for PMSPromise covering single settlement, observers scheduled on a queue, chaining,
 * the all/any/race combinators, timeouts and delays, retries, blocking await, completion-handler
 * wrappers, global queues and the shared dispatch group. Most tests use a fresh
 * ManualDispatchQueue `q`: work scheduled on it runs only when the test calls drain, and timed
 * work becomes due only when advance moves its clock, so each step can be checked between drains.
 * cleanup drains `q` and then requires the promise dispatch group to empty. A test that leaves a
 * promise pending would therefore fail there, which is why several tests settle their leftover
 * promises at the end.
 */
#include "Promises/PMSPromise.h"
#include "Promises/PMSPromiseAwait.h"

#include "testing/dispatch/ManualDispatchQueue.h"

#include <QCoreApplication>
#include <QTest>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <mutex>

using namespace PMS;
using namespace std::chrono_literals;
using tavi::testing::ManualDispatchQueue;

namespace {
// Two errors in the same domain that differ only by code, so comparisons show which one decided an
// outcome.
const Error kE1(QStringLiteral("test"), 1);
const Error kE2(QStringLiteral("test"), 2);

Error httpError(int status)
{
    // The status becomes the error code, which the retry condition later reads as `e.code`.
    return Error(QStringLiteral("http"), status);
}
} // namespace

class TestPromise : public QObject {
    Q_OBJECT

    std::shared_ptr<ManualDispatchQueue> q;

private Q_SLOTS:
    void init()
    {
        // A new queue for each test, so pending counts and the queue clock start from nothing.
        q = std::make_shared<ManualDispatchQueue>();
        // Operators called without a queue run on the main queue.
        PMSPromiseBase::setDefaultDispatchQueue(DispatchQueue::main());
    }
    void cleanup()
    {
        // Runs whatever the test left scheduled so those callbacks leave the group. The wait then
        // gives the group up to 5 seconds to empty.
        q->drain();
        q.reset();
        QVERIFY(PMSPromiseWaitForAllWithTimeout(5));
    }

    void settlesOnceAndNeverCallsObserversInline()
    {
        auto p = PMSPromise<int>::pendingPromise();
        int calls = 0;
        int seen = 0;
        p.observeOnQueue(
            q,
            [&](int v) {
                ++calls;
                seen = v;
            },
            [&](const Error &) { ++calls; });
        // Only the first settlement counts; the second fulfill and the reject below are ignored.
        p.fulfill(1);
        p.fulfill(2);
        p.reject(kE1);
        QCOMPARE(calls, 0); // scheduled, not run
        // drain returns how many items it ran: one observer callback, not three.
        QCOMPARE(q->drain(), 1);
        QCOMPARE(calls, 1);
        QCOMPARE(seen, 1);
        QVERIFY(p.isFulfilled());
        QVERIFY(!p.error());

        // Observing a settled promise still runs later, on the queue.
        p.observeOnQueue(
            q, [&](int v) { seen = v + 10; }, [](const Error &) {});
        // Observing an already settled promise still only schedules the callback; it has not run
        // yet.
        QCOMPARE(seen, 1);
        q->drain();
        QCOMPARE(seen, 11);
    }

    void fulfillingWithAnErrorRejects()
    {
        auto p = PMSPromise<int>::pendingPromise();
        // An Error passed to fulfill rejects the promise instead of fulfilling it.
        p.fulfill(kE1);
        QVERIFY(p.isRejected());
        QCOMPARE(*p.error(), kE1);
        QVERIFY(!p.value());
        QVERIFY(p.description().contains(QStringLiteral("Rejected")));
        QVERIFY(PMSPromise<int>::resolvedWith(kE2).isRejected());
    }

    void aChainAdoptsAPendingPromise()
    {
        auto inner = PMSPromise<QString>::pendingPromise();
        // A then block that returns a promise makes `chained` adopt that promise's outcome, so it
        // stays pending while `inner` does.
        auto chained = PMSPromise<int>::resolvedWith(3).then(q, [inner](int) { return inner; });
        q->drain();
        QVERIFY(chained.isPending());
        inner.fulfill(QStringLiteral("late"));
        // The adopted value reaches `chained` through `q`, so a second drain is needed.
        q->drain();
        QCOMPARE(chained.value(), std::optional<QString>(QStringLiteral("late")));
    }

    void aThenReturningAnErrorRejects()
    {
        // A PMSResolution that holds an error rejects the chained promise.
        auto chained = PMSPromise<int>::resolvedWith(3).then(q, [](int) { return PMSResolution<int>(kE1); });
        q->drain();
        QCOMPARE(chained.error(), std::optional<Error>(kE1));
    }

    void aDestroyedPendingPromiseLeavesTheGroupBalanced()
    {
        {
            auto p = PMSPromise<int>::pendingPromise();
            // A pending promise counts in the group while it exists, and destroying it unsettled
            // removes it, as the outer check shows.
            QVERIFY(!PMSPromiseBase::dispatchGroup().isEmpty());
        }
        QVERIFY(PMSPromiseBase::dispatchGroup().isEmpty());
    }

    void catchRecoverAlwaysValidate()
    {
        int caught = 0;
        // catch_ runs its block and keeps the rejection; recover turns it into the value 5; always
        // runs on either outcome and keeps kE2; validate rejects because 4 > 10 is false.
        auto c = PMSPromise<int>::resolvedWith(kE1).catch_(q, [&](const Error &) { ++caught; });
        auto r = PMSPromise<int>::resolvedWith(kE1).recover(q, [](const Error &) { return 5; });
        int always = 0;
        auto a = PMSPromise<int>::resolvedWith(kE2).always(q, [&] { ++always; });
        auto v = PMSPromise<int>::resolvedWith(4).validate(q, [](int x) { return x > 10; });
        q->drain();
        QCOMPARE(caught, 1);
        QCOMPARE(c.error(), std::optional<Error>(kE1));
        QCOMPARE(r.value(), std::optional<int>(5));
        QCOMPARE(always, 1);
        QCOMPARE(a.error(), std::optional<Error>(kE2));
        QVERIFY(v.error()->is(kPMSPromiseErrorDomain, PMSPromiseErrorCodeValidationFailure));
    }

    void allCombinesInOrderAndRejectsAtOnce()
    {
        // An empty input list settles at once with an empty vector and schedules nothing.
        auto empty = PMSPromise<int>::all(q, {});
        QCOMPARE(q->pendingCount(), 0);
        QCOMPARE(empty.value(), std::optional<std::vector<int>>(std::vector<int>{}));

        // Inputs may be promises or plain values; results keep the input order.
        auto both = PMSPromise<int>::all(q, {PMSPromise<int>::resolvedWith(1), 2});
        auto never = PMSPromise<int>::pendingPromise();
        // Rejects as soon as one input rejects, without waiting for `never`.
        auto failed = PMSPromise<int>::all(q, {never, kE1});
        q->drain();
        QCOMPARE(both.value(), std::optional<std::vector<int>>(std::vector<int>{1, 2}));
        QCOMPARE(failed.error(), std::optional<Error>(kE1));
        // Settles `never` so cleanup's group wait can succeed.
        never.fulfill(0);
        q->drain();
    }

    void anyWaitsForAllAndKeepsValuesAndErrors()
    {
        // any fulfills with one variant per input, in input order: index 0 holds a value, index 1
        // an error.
        auto mixed = PMSPromise<int>::any(q, {PMSPromise<int>::resolvedWith(kE1), PMSPromise<int>::resolvedWith(5)});
        auto first = PMSPromise<int>::pendingPromise();
        auto second = PMSPromise<int>::pendingPromise();
        // Rejects only once every input has rejected. `second` rejects first with kE2 and `first`
        // last with kE1, so the result is kE1.
        auto failed = PMSPromise<int>::any(q, {first, second});
        q->drain();
        QVERIFY(mixed.isFulfilled());
        const auto combined = *mixed.value();
        QCOMPARE(combined.size(), size_t(2));
        QCOMPARE(std::get<1>(combined[0]), kE1);
        QCOMPARE(std::get<0>(combined[1]), 5);
        second.reject(kE2);
        q->drain();
        QVERIFY(failed.isPending());
        first.reject(kE1);
        q->drain();
        QCOMPARE(failed.error(), std::optional<Error>(kE1)); // the one that settled last
    }

    void raceTakesTheFirstPlainValue()
    {
        auto pending = PMSPromise<int>::pendingPromise();
        // The plain value 7 wins over an input that is still pending.
        auto r = PMSPromise<int>::race(q, {pending, 7});
        q->drain();
        QCOMPARE(r.value(), std::optional<int>(7));
        // An empty list throws at once instead of returning a promise.
        QVERIFY_THROWS_EXCEPTION(PMSProgrammingError, PMSPromise<int>::race(q, {}));
        pending.fulfill(1);
    }

    void missingParametersAreNamed()
    {
        try {
            // A null predicate throws, and the message names the parameter.
            PMSPromise<int>::resolvedWith(1).validate(q, nullptr);
            QFAIL("no exception");
        } catch (const PMSProgrammingError &e) {
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("Invalid parameter not satisfying: predicate"));
        }
        // A null default queue is refused in the same way.
        QVERIFY_THROWS_EXCEPTION(PMSProgrammingError, PMSPromiseBase::setDefaultDispatchQueue(nullptr));
    }

    void timeoutAndDelayUseTheQueueClock()
    {
        auto slow = PMSPromise<int>::pendingPromise();
        // 1.0 seconds becomes 1000 ms on `q`'s clock. At 999 ms the result is still pending; at
        // 1000 ms it is rejected as timed out.
        auto t = slow.timeout(q, 1.0);
        q->advance(999ms);
        q->drain();
        QVERIFY(t.isPending());
        q->advance(1ms);
        q->drain();
        QVERIFY(t.error()->is(kPMSPromiseErrorDomain, PMSPromiseErrorCodeTimedOut));
        // A later fulfillment of the source does not change a timeout result that is already
        // rejected.
        slow.fulfill(1);
        q->drain();
        QVERIFY(t.isRejected());

        // delay postpones a value by 0.5 s (500 ms), but a rejection passes through without
        // waiting.
        auto delayed = PMSPromise<int>::resolvedWith(2).delay(q, 0.5);
        auto rejectedAtOnce = PMSPromise<int>::resolvedWith(kE1).delay(q, 0.5);
        q->drain();
        QVERIFY(delayed.isPending());
        QVERIFY(rejectedAtOnce.isRejected());
        q->advance(500ms);
        q->drain();
        QCOMPARE(delayed.value(), std::optional<int>(2));
    }

    void aTimeoutNobodyHoldsDoesNothing()
    {
        auto slow = PMSPromise<int>::pendingPromise();
        QList<int> values;
        int rejections = 0;
        // The result is dropped at once; only the receiver's own observer still holds it.
        slow.timeout(q, 1.0).observeOnQueue(
            q, [&values](int v) { values.append(v); }, [&rejections](const Error &) { ++rejections; });
        // `slow` fulfills before the deadline, so the timeout result takes the value 1. Advancing
        // 2 s past the deadline afterwards adds no second value and no rejection.
        slow.fulfill(1);
        q->drain();
        QCOMPARE(values, QList<int>{1});
        q->advance(2s);
        q->drain();
        QCOMPARE(values, QList<int>{1});
        QCOMPARE(rejections, 0);
        QCOMPARE(slow.value(), std::optional<int>(1));
    }

    void reduceAddsUp()
    {
        // Folds the items in order, starting from the receiver's value: 0+1=1, 1+2=3, 3+3=6.
        auto sum =
            PMSPromise<int>::resolvedWith(0).reduce(q, std::vector<int>{1, 2, 3}, [](int a, int b) { return a + b; });
        q->drain();
        QCOMPARE(sum.value(), std::optional<int>(6));
        auto failed = PMSPromise<int>::resolvedWith(0).reduce(q, std::vector<int>{1, 2}, [](int a, int b) {
            // The step with b == 1 returns kE1, which rejects the whole result.
            return b == 1 ? PMSResolution<int>(kE1) : PMSResolution<int>(a + b);
        });
        q->drain();
        QCOMPARE(failed.error(), std::optional<Error>(kE1));
    }

    void doAndAsyncIgnoreLaterResolutions()
    {
        // do_ schedules its block on `q`, so `d` is pending until the drain.
        auto d = PMSPromise<int>::do_(q, [] { return 4; });
        auto a = PMSPromise<int>::async(q, [](auto fulfill, auto reject) {
            // Only this first call counts; the reject and the second fulfill after it are ignored.
            fulfill(1);
            reject(kE1);
            fulfill(2);
        });
        QVERIFY(d.isPending());
        q->drain();
        QCOMPARE(d.value(), std::optional<int>(4));
        QCOMPARE(a.value(), std::optional<int>(1));
    }

    void operatorsOnTheMainQueue()
    {
        std::vector<Qt::HANDLE> threads;
        // No queue is given, so these blocks run on the main queue. The wait below is what lets
        // them run, since `p` is fulfilled afterwards.
        auto p = PMSPromise<int>::do_([&] {
                     threads.push_back(QThread::currentThreadId());
                     return 1;
                 })
                     .then([&](int v) {
                         threads.push_back(QThread::currentThreadId());
                         return QString::number(v + 1);
                     })
                     .then([](const QString &s) -> void { Q_UNUSED(s); });
        QVERIFY(p.isPending());
        QVERIFY(PMSPromiseWaitForAllWithTimeout(5));
        QVERIFY(p.isFulfilled());
        // Only the do_ block and the first then block record a thread.
        QCOMPARE(threads.size(), size_t(2));
        QCOMPARE(threads[0], QCoreApplication::instance()->thread()->currentThreadId());
    }

    void edgeCasesOnTheMainQueue()
    {
        auto main = DispatchQueue::main();
        auto slow = PMSPromise<int>::pendingPromise();
        // On the real main queue, timeouts and delays use real time: 10 ms here.
        auto timedOut = slow.timeout(main, 0.01);
        auto rejectedAtOnce = PMSPromise<int>::resolvedWith(kE1).delay(main, 60);
        auto both = PMSPromise<int>::all(main, {PMSPromise<int>::resolvedWith(1), 2});
        auto raced = PMSPromise<int>::race(main, {PMSPromise<int>::pendingPromise(), 7});
        auto mixed = PMSPromise<int>::any(main, {PMSPromise<int>::resolvedWith(kE1), PMSPromise<int>::resolvedWith(5)});
        int retries = 0;
        // Two retries 1 ms apart: the first two calls return kE2 and the third returns 3, so
        // `retries` ends at 3.
        auto retried = PMSPromise<int>::attempts(
            main, 2, 0.001, nullptr, [&] { return ++retries < 3 ? PMSResolution<int>(kE2) : PMSResolution<int>(3); });
        // Even inputs that are already settled are combined only when the main queue runs.
        QVERIFY(both.isPending()); // nothing runs inline
        // Spins the event loop until both the timer-driven and the retry-driven results settle.
        QTRY_VERIFY(timedOut.isRejected() && retried.isFulfilled());
        QVERIFY(timedOut.error()->is(kPMSPromiseErrorDomain, PMSPromiseErrorCodeTimedOut));
        slow.fulfill(1);
        // A rejection is not delayed, so it does not wait the 60 seconds.
        QVERIFY(rejectedAtOnce.isRejected());
        QCOMPARE(both.value(), std::optional<std::vector<int>>(std::vector<int>{1, 2}));
        QCOMPARE(raced.value(), std::optional<int>(7));
        QVERIFY(mixed.isFulfilled());
        QCOMPARE(retried.value(), std::optional<int>(3));
        QCOMPARE(retries, 3);
    }

    // --- retry ---
    void retryOnceThenReportsTheLastError()
    {
        int calls = 0;
        // One retry after the first attempt. Call 1 fails with code 1; after 1 s, call 2 fails
        // with code 2. No retries are left, so the result carries code 2.
        auto r = PMSPromise<int>::attempts(q, 1, 1.0, nullptr, [&] {
            ++calls;
            return calls < 3 ? PMSResolution<int>(Error(QStringLiteral("test"), calls)) : PMSResolution<int>(9);
        });
        // Unlike do_, the first attempt runs inside the attempts call itself.
        QCOMPARE(calls, 1); // the first attempt runs inside the call
        q->drain();
        // The retry waits out its delay on `q`'s clock, so a drain alone does not run it.
        QCOMPARE(calls, 1);
        q->advance(1s);
        q->drain();
        QCOMPARE(calls, 2);
        QCOMPARE(r.error()->code, 2);
    }

    void retryConditionSeesRetriesLeftAndStopsAtOnce()
    {
        std::vector<qint64> seen;
        int calls = 0;
        auto r = PMSPromise<int>::attempts(
            q, 3, 0.2,
            [&](qint64 left, const Error &e) {
                seen.push_back(left);
                return e.code != 400;
            },
            [&] {
                ++calls;
                // The block may return a promise instead of a PMSResolution.
                return PMSPromise<int>::resolvedWith(httpError(calls == 1 ? 500 : 400));
            });
        q->drain();
        q->advance(200ms);
        q->drain();
        QCOMPARE(calls, 2);
        QCOMPARE(seen, (std::vector<qint64>{3, 2}));
        QCOMPARE(r.error()->code, 400);
        QCOMPARE(q->pendingCount(), 0);
    }

    void retryWithAPlainValueNeedsNoQueue()
    {
        int calls = 0;
        // A plain value on the first call settles the result inside the call, with no drain and
        // nothing queued.
        auto r = PMSPromise<int>::retry(q, [&] {
            ++calls;
            return 1;
        });
        QCOMPARE(r.value(), std::optional<int>(1));
        QCOMPARE(q->pendingCount(), 0);
        QCOMPARE(calls, 1);
    }

    // --- await and wrappers ---
    void awaitReturnsTheValueOrFillsTheErrorSlot()
    {
        // The slot starts out holding kE2 to show that a successful await clears it.
        std::optional<Error> error = kE2;
        QCOMPARE(PMSPromiseAwait(PMSPromise<int>::resolvedWith(3), &error), std::optional<int>(3));
        QVERIFY(!error);
        QVERIFY(!PMSPromiseAwait(PMSPromise<int>::resolvedWith(kE1), &error));
        QCOMPARE(error, std::optional<Error>(kE1));

        // Settled from another thread while this one waits.
        auto p = PMSPromise<int>::pendingPromise();
        // The thread gets its own copy of `p` and settles it about 20 ms later, while this thread
        // blocks in the await.
        std::thread t([p] {
            QThread::msleep(20);
            p.fulfill(8);
        });
        QCOMPARE(PMSPromiseAwait(p), std::optional<int>(8));
        t.join();

        // With a deadline, a promise that never settles gives the timed-out error.
        auto never = PMSPromise<int>::pendingPromise();
        // With a 20 ms deadline and a promise that never settles, await returns nothing and writes
        // the timed-out error.
        QVERIFY(!PMSPromiseAwait(never, &error, std::chrono::milliseconds(20)));
        QVERIFY(error->is(kPMSPromiseErrorDomain, PMSPromiseErrorCodeTimedOut));
        // The expired deadline did not settle `never`. Once it is fulfilled, await returns 1 and
        // clears the slot.
        never.fulfill(1);
        QCOMPARE(PMSPromiseAwait(never, &error, std::chrono::seconds(5)), std::optional<int>(1));
        QVERIFY(!error);
    }

    void wrappersTurnCompletionsIntoPromises()
    {
        // When the handler gets both a value and an error, the error decides: the result is
        // rejected.
        auto both = PMSPromise<int>::wrapObjectOrErrorCompletion(q, [](auto handler) { handler(1, kE1); });
        auto value = PMSPromise<int>::wrapObjectOrErrorCompletion(q, [](auto handler) {
            // Only the first handler call counts, so the value is 2.
            handler(2, std::nullopt);
            handler(3, std::nullopt);
        });
        // The error-first form takes its arguments in the opposite order.
        auto swapped = PMSPromise<int>::wrapErrorOrObjectCompletion(q, [](auto handler) { handler(kE2, 0); });
        using Pair = std::tuple<std::optional<int>, std::optional<int>>;
        // A tuple whose first element is empty is still fulfilled as a value.
        auto pair = PMSPromise<Pair>::wrapObjectOrErrorCompletion(
            q, [](auto handler) { handler(Pair(std::nullopt, 2), std::nullopt); });
        auto done = PMSPromise<PMSVoid>::wrapCompletion(q, [](auto handler) { handler(); });
        auto noError = PMSPromise<PMSVoid>::wrapErrorCompletion(q, [](auto handler) { handler(std::nullopt); });
        auto withError = PMSPromise<PMSVoid>::wrapErrorCompletion(q, [](auto handler) { handler(kE1); });
        auto flag = PMSPromise<bool>::wrapObjectCompletion(q, [](auto handler) { handler(true); });
        q->drain();
        QVERIFY(done.isFulfilled());
        QVERIFY(noError.isFulfilled());
        QCOMPARE(withError.error(), std::optional<Error>(kE1));
        QCOMPARE(flag.value(), std::optional<bool>(true));
        QCOMPARE(both.error(), std::optional<Error>(kE1));
        QCOMPARE(value.value(), std::optional<int>(2));
        QCOMPARE(swapped.error(), std::optional<Error>(kE2));
        QCOMPARE(std::get<0>(*pair.value()), std::optional<int>());
        QCOMPARE(std::get<1>(*pair.value()), std::optional<int>(2));
    }

    void twoValuesOrAnErrorBecomeOnePromise()
    {
        using Two = std::tuple<std::optional<QString>, std::optional<int>>;
        auto firstAbsent = PMSPromise<Two>::wrap2ObjectsOrErrorCompletion(
            q, [](auto handler) { handler(std::nullopt, 2, std::nullopt); });
        // An error rejects even when both objects are present; the second handler call is ignored.
        auto failed = PMSPromise<Two>::wrap2ObjectsOrErrorCompletion(q, [](auto handler) {
            handler(QStringLiteral("a"), 1, kE1);
            handler(QStringLiteral("b"), 2, std::nullopt);
        });
        q->drain();
        QCOMPARE(*firstAbsent.value(), Two(std::nullopt, 2));
        QCOMPARE(failed.error(), std::optional<Error>(kE1));
    }

    void globalQueuesRunWorkSideBySide()
    {
        // The first item can only finish if the second runs while it waits.
        for (const auto qos : {DispatchQueue::QualityOfService::Default, DispatchQueue::QualityOfService::Utility,
                               DispatchQueue::QualityOfService::Background}) {
            // The first item waits up to 5 s for the second item's flag. It sees the flag only if
            // the queue runs both items at the same time.
            const QueuePtr global = DispatchQueue::global(qos);
            struct Shared {
                std::mutex mutex;
                std::condition_variable changed;
                bool secondRan = false;
                std::optional<bool> firstSawSecond;
            };
            auto shared = std::make_shared<Shared>();
            global->async([shared] {
                std::unique_lock lock(shared->mutex);
                shared->firstSawSecond = shared->changed.wait_for(lock, 5s, [&] { return shared->secondRan; });
                shared->changed.notify_all();
            });
            global->async([shared] {
                std::lock_guard lock(shared->mutex);
                shared->secondRan = true;
                shared->changed.notify_all();
            });
            std::unique_lock lock(shared->mutex);
            // The test thread waits, with no deadline, until the first item has recorded its
            // result.
            shared->changed.wait(lock, [&] { return shared->firstSawSecond.has_value(); });
            const bool firstSawSecond = *shared->firstSawSecond;
            QVERIFY(firstSawSecond);
        }
    }

    void waitForAllReportsWorkThatNeverEnds()
    {
        // With nothing pending, the wait succeeds within 10 ms. One pending promise makes a 50 ms
        // wait fail.
        QVERIFY(PMSPromiseWaitForAllWithTimeout(0.01));
        auto never = PMSPromise<int>::pendingPromise();
        QVERIFY(!PMSPromiseWaitForAllWithTimeout(0.05));
        never.fulfill(0);
    }

    void settlingFromManyThreadsKeepsOneOutcome()
    {
        // Four observers, then eight threads racing to fulfill or reject. Exactly one settlement
        // wins, so each observer runs once: 4 calls, not 32.
        auto p = PMSPromise<int>::pendingPromise();
        std::atomic<int> calls{0};
        for (int i = 0; i < 4; ++i)
            p.observeOnQueue(
                q, [&](int) { ++calls; }, [&](const Error &) { ++calls; });
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([p, i] { i % 2 ? p.fulfill(i) : p.reject(Error(QStringLiteral("t"), i)); });
        for (auto &t : threads)
            t.join();
        q->drain();
        QCOMPARE(calls.load(), 4);
    }
};

// Creates a QCoreApplication without a GUI and runs every private slot as a test.
QTEST_GUILESS_MAIN(TestPromise)
#include "tst_pms_promise.moc"
