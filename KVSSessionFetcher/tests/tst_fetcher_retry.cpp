/*
 * Tests the fetcher's retry rules: which errors count as retryable, how a Retry-After value is
 * read, the default retry intervals, and backoff that grows until it reaches the maximum. The same
 * tests cover the caps set by Retry-After and the maximum, and the answers that are never retried.
 * They also cover timeouts, the single bearer-token refresh after a 401, and the retry block that
 * can overrule the fetcher. Further tests check dropping the token after a redirect to another
 * server and stopping a fetch partway. Most tests build a retrying fetcher for a
 * LoopbackHttpServer whose routes return replies in order, then check the Outcome, the request log
 * and the notifications.
 */
#include "FetcherTestSupport.h"
#include "KVSSessionFetcher/KVSSessionFetcher.h"
#include "KVSSessionFetcher/UrlError.h"
#include "testing/LoopbackHttpServer.h"

#include <QTest>
#include <QTimeZone>
#include <QTimer>

#include <cmath>

using namespace tavi::net;
using tavi::Error;
using tavi::testing::HttpReply;
using tavi::testing::LoopbackHttpServer;
using tavi::testing::waitUntil;

namespace {

// Retry on, with waits short enough for a test: 0.05 s growing to at most 0.4 s.
std::shared_ptr<KVSSessionFetcher> retryingFetcher(const QUrl &url, double minimum = 0.05, double maximum = 0.4)
{
    auto fetcher = loopbackFetcher(url);
    // Retry is enabled before the intervals are set, because enabling it resets them to their
    // defaults (see enablingRetryStartsFromItsDefaults).
    fetcher->setRetryEnabled(true);
    fetcher->setMinRetryInterval(minimum);
    fetcher->setMaxRetryInterval(maximum);
    return fetcher;
}

} // namespace

class TestFetcherRetry : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Only 408, 502, 503 and 504 in the status domain, and a timeout or a lost connection in the
    // URL error domain, count as retryable. The last row shows that the domain matters as much as
    // the code.
    void onlyTransientFailuresAreRetryable_data()
    {
        QTest::addColumn<QString>("domain");
        QTest::addColumn<qint64>("code");
        QTest::addColumn<bool>("retryable");
        const QString status = kKVSSessionFetcherStatusDomain;
        QTest::newRow("408 request timeout") << status << qint64(408) << true;
        QTest::newRow("502 bad gateway") << status << qint64(502) << true;
        QTest::newRow("503 unavailable") << status << qint64(503) << true;
        QTest::newRow("504 gateway timeout") << status << qint64(504) << true;
        QTest::newRow("500 is not") << status << qint64(500) << false;
        QTest::newRow("429 is not") << status << qint64(429) << false;
        QTest::newRow("a timed-out request") << kNSURLErrorDomain << qint64(kUrlErrorTimedOut) << true;
        QTest::newRow("a lost connection") << kNSURLErrorDomain << qint64(kUrlErrorNetworkConnectionLost) << true;
        QTest::newRow("a cancelled request is not") << kNSURLErrorDomain << qint64(kUrlErrorCancelled) << false;
        QTest::newRow("503 of another domain is not") << kKVSSessionFetcherErrorDomain << qint64(503) << false;
    }
    void onlyTransientFailuresAreRetryable()
    {
        QFETCH(QString, domain);
        QFETCH(qint64, code);
        QFETCH(bool, retryable);
        // isRetryError is static, so the rule can be checked without a fetch.
        QCOMPARE(KVSSessionFetcher::isRetryError(Error(domain, code)), retryable);
    }

    void retryAfterIsReadAsADateOrSeconds_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<double>("seconds");
        // A value is read as seconds from its leading digits, or as an HTTP date measured from
        // now; any negative result is clamped to zero.
        QTest::newRow("whole seconds") << QByteArray("120") << 120.0;
        QTest::newRow("leading digits only, as the platform reads numbers") << QByteArray("30abc") << 30.0;
        QTest::newRow("no number at all is zero") << QByteArray("soon") << 0.0;
        QTest::newRow("a negative number becomes zero") << QByteArray("-5") << 0.0;
        QTest::newRow("an HTTP date ten seconds ahead") << QByteArray("Sat, 12 Dec 2026 21:00:10 GMT") << 10.0;
        QTest::newRow("an HTTP date in the past becomes zero") << QByteArray("Sat, 12 Dec 2026 20:59:00 GMT") << 0.0;
        // This many digits overflows any integer, but the result must still be a finite number of
        // at least 1e12 seconds.
        QTest::newRow("an absurdly large number stays finite") << QByteArray("99999999999999999999999") << 1e12;
    }
    void retryAfterIsReadAsADateOrSeconds()
    {
        QFETCH(QByteArray, value);
        QFETCH(double, seconds);
        // A fixed now of 21:00:00 UTC makes the date rows exact: 21:00:10 is 10 s ahead, and
        // 20:59:00 is 60 s behind, so it becomes 0.
        const QDateTime now(QDate(2026, 12, 12), QTime(21, 0), QTimeZone::utc());
        const double parsed = KVSSessionFetcher::retryAfterIntervalForValue(value, now);
        // The huge row cannot be compared exactly, so it only needs to be finite and at least
        // 1e12. Every other row must match within a millisecond.
        QVERIFY2(qAbs(parsed - seconds) < 1e-3 || (seconds >= 1e12 && parsed >= 1e12 && std::isfinite(parsed)),
                 qPrintable(QString::number(parsed)));
    }

    void enablingRetryStartsFromItsDefaults()
    {
        auto fetcher = KVSSessionFetcher::fetcherWithURLString(QStringLiteral("https://a.test/"));
        fetcher->setMinRetryInterval(0.5);
        fetcher->setMaxRetryInterval(7);
        // After enabling, the maximum reads -1, the minimum lies in [1, 2) and the factor is 2. A
        // maximum of 0 reads back as -1, and a negative minimum falls back into the default range.
        fetcher->setRetryEnabled(true); // what was set before is lost
        QCOMPARE(fetcher->maxRetryInterval(), -1.0);
        QVERIFY(fetcher->minRetryInterval() >= 1.0 && fetcher->minRetryInterval() < 2.0);
        QCOMPARE(fetcher->retryFactor(), 2.0);
        fetcher->setMaxRetryInterval(0);
        QCOMPARE(fetcher->maxRetryInterval(), -1.0);
        fetcher->setMinRetryInterval(-3);
        QVERIFY(fetcher->minRetryInterval() >= 1.0 && fetcher->minRetryInterval() < 2.0);
        QCOMPARE(fetcher->nextRetryInterval(), fetcher->minRetryInterval()); // the first wait is the minimum
    }

    void repeated503sBackOffUntilTheMaximum()
    {
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/busy"), HttpReply::bytes(503, "busy"));
        auto fetcher = retryingFetcher(server.url(QStringLiteral("/busy")));
        NotificationLog log(fetcher.get());
        QList<double> waits;
        // Records the wait in force each time a retry delay starts. Passing log as the context
        // ends the connection when log is destroyed.
        QObject::connect(&NotificationCenter::defaultCenter(), &NotificationCenter::posted, &log,
                         [&](const QString &name, const void *object, const QVariantMap &) {
                             if (object == fetcher.get() && name == kKVSSessionFetcherRetryDelayStartedNotification) {
                                 waits.append(fetcher->lastRetryInterval());
                             }
                         });
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        // 0.05, 0.1, 0.2; the next, 0.4, is not below the maximum.
        QCOMPARE(waits, (QList<double>{0.05, 0.1, 0.2}));
        // Four requests, one first try and three retries; the third wait is the last, because
        // doubling 0.2 gives 0.4, which is not below the maximum.
        QCOMPARE(server.requestCount(), 4);
        QCOMPARE(outcome.error->code, 503);
        // The final error reports the three retries done and the elapsed time. The data is the
        // body of the last 503.
        QCOMPARE(outcome.error->userInfo.value(kKVSSessionFetcherNumberOfRetriesDoneKey).toUInt(), 3u);
        QVERIFY(outcome.error->userInfo.contains(kKVSSessionFetcherElapsedIntervalWithRetriesKey));
        QCOMPARE(outcome.data, QByteArray("busy"));
        QCOMPARE(log.count(kKVSSessionFetcherStartedNotification), 4);
        QCOMPARE(log.count(kKVSSessionFetcherStoppedNotification), 4);
        QCOMPARE(log.count(kKVSSessionFetcherRetryDelayStoppedNotification), 3);
        QCOMPARE(outcome.calls, 1);
    }

    void aRetryThatSucceedsHandsBackTheLastAnswer()
    {
        LoopbackHttpServer server;
        // Replies are served in turn: a 502, then a 200 that is dropped partway through its body,
        // then a good 200. Both failures are retried, so retryCount is 2.
        server.route("GET", QStringLiteral("/flaky"),
                     QList<HttpReply>{HttpReply::bytes(502, "x"), HttpReply::dropMidBody(200, "cut short", 3),
                                      HttpReply::bytes(200, "fine")});
        // A budget no slow machine runs out of: this is about the answer, not the waits.
        auto fetcher = retryingFetcher(server.url(QStringLiteral("/flaky")), 0.05, 5);
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QVERIFY(!outcome.error);
        QCOMPARE(outcome.data, QByteArray("fine"));
        QCOMPARE(fetcher->retryCount(), 2u);
    }

    void retryAfterSetsTheWaitWithinTheMaximum()
    {
        LoopbackHttpServer server;
        server.route(
            "GET", QStringLiteral("/later"),
            QList<HttpReply>{HttpReply::bytes(503, "").withHeader("Retry-After", "5"), HttpReply::bytes(200, "ok")});
        auto fetcher = retryingFetcher(server.url(QStringLiteral("/later")), 0.05, 0.3);
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QVERIFY(!outcome.error);
        // The server asked for 5 s, but the maximum of 0.3 s caps the wait.
        QCOMPARE(fetcher->lastRetryInterval(), 0.3); // asked for 5, capped by the maximum
    }

    void aServerThatAlwaysSaysLaterStillEnds()
    {
        LoopbackHttpServer server;
        // Every answer asks to retry at once, so only the backoff up to the 0.1 s maximum can end
        // the retries. The test only requires that they end with the 503.
        server.route("GET", QStringLiteral("/never"), HttpReply::bytes(503, "").withHeader("Retry-After", "0"));
        auto fetcher = retryingFetcher(server.url(QStringLiteral("/never")), 0.01, 0.1);
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QCOMPARE(outcome.error->code, 503);
        QVERIFY(fetcher->retryCount() >= 1);
    }

    void answersThatAreNotRetried_data()
    {
        QTest::addColumn<HttpReply>("reply");
        // None of these answers is retryable. Each row must show one request, no retries and no
        // retry count in the error's userInfo.
        QTest::newRow("a 500 is final") << HttpReply::bytes(500, "broken");
        QTest::newRow("a 401 without an authorizer is final") << HttpReply::bytes(401, "who");
        QTest::newRow("a 404 is final") << HttpReply::bytes(404, "gone");
    }
    void answersThatAreNotRetried()
    {
        QFETCH(HttpReply, reply);
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/x"), reply);
        auto fetcher = retryingFetcher(server.url(QStringLiteral("/x")));
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QCOMPARE(server.requestCount(), 1);
        QCOMPARE(fetcher->retryCount(), 0u);
        QVERIFY(!outcome.error->userInfo.contains(kKVSSessionFetcherNumberOfRetriesDoneKey));
    }

    void aTimeOutIsRetried()
    {
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/slow"),
                     QList<HttpReply>{HttpReply::stall(), HttpReply::bytes(200, "woke")});
        auto fetcher = retryingFetcher(server.url(QStringLiteral("/slow")));
        // The request is copied, its timeout is shortened to 0.1 s, and it is set back, so the
        // stalled first reply times out quickly.
        UrlRequest request = *fetcher->request();
        request.timeoutInterval = 0.1;
        fetcher->setRequest(request);
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QVERIFY(!outcome.error);
        QCOMPARE(outcome.data, QByteArray("woke"));
        // The retry keeps the short limit, so on a slow machine (a sanitizer
        // build) it may time out too and be retried again.
        QVERIFY(fetcher->retryCount() >= 1u);
        // Each retry sends exactly one more request to the server.
        QCOMPARE(server.requests().size(), qsizetype(fetcher->retryCount()) + 1);
    }

    // With retry off, a 401 still leads to one refresh by the authorizer and one re-signed request
    // with t2. The second 401 is then final.
    void a401PrimesOneRefreshWithoutTheOldToken()
    {
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/me"), HttpReply::bytes(401, "expired"));
        auto authorizer = std::make_shared<BearerAuthorizer>();
        authorizer->refreshes = true; // as a session without a stored refresh would
        auto fetcher = loopbackFetcher(server.url(QStringLiteral("/me"))); // retry off: the refresh still happens
        fetcher->setAuthorizer(authorizer);
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QCOMPARE(outcome.error->code, 401);
        QCOMPARE(authorizer->primes, 1);
        QCOMPARE(server.requestCount(), 2);
        QCOMPARE(server.requests()[0].bearerToken(), QByteArray("t1"));
        QCOMPARE(server.requests()[1].bearerToken(), QByteArray("t2")); // signed afresh
    }

    void theRetryBlockCanOverrule_data()
    {
        QTest::addColumn<bool>("retryEnabled");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<int>("blockCalls");
        QTest::addColumn<int>("requests");
        QTest::newRow("with retry off the block is never asked") << false << true << 0 << 1;
        QTest::newRow("a yes makes a 500 retried") << true << true << 1 << 2;
        QTest::newRow("a no keeps it final") << true << false << 1 << 1;
    }
    void theRetryBlockCanOverrule()
    {
        QFETCH(bool, retryEnabled);
        QFETCH(bool, answer);
        QFETCH(int, blockCalls);
        QFETCH(int, requests);
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/x"),
                     QList<HttpReply>{HttpReply::bytes(500, "broken"), HttpReply::bytes(200, "ok")});
        auto fetcher = retryingFetcher(server.url(QStringLiteral("/x")));
        // This overrides the retry setting made by retryingFetcher. Per
        // enablingRetryStartsFromItsDefaults, passing true again also puts the intervals back to
        // their defaults.
        fetcher->setRetryEnabled(retryEnabled);
        int calls = 0;
        bool suggested = true;
        fetcher->setRetryBlock(
            [&](bool willRetry, KVSSessionFetcher::OptionalError, KVSSessionFetcher::RetryResponse respond) {
                // The first call answers with the row's value and every later call declines, so at
                // most one retry happens.
                if (++calls == 1) {
                    suggested = willRetry;
                    respond(answer);
                } else {
                    respond(false);
                }
            });
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QCOMPARE(calls, blockCalls);
        QCOMPARE(server.requestCount(), requests);
        if (blockCalls > 0) {
            // The fetcher's own suggestion for a 500 is not to retry; only the block's yes turns
            // it into a retry.
            QVERIFY(!suggested); // 500 is not on the list
        }
    }

    void aRetryAfterARedirectElsewhereGoesOutUnsigned_data()
    {
        QTest::addColumn<bool>("sameOrigin");
        QTest::addColumn<HttpReply>("firstAnswer");
        QTest::addColumn<QList<QByteArray>>("tokensSeen"); // by the redirect's target, in order
        QTest::addColumn<int>("primes");
        const QList<QByteArray> unsigned2{QByteArray(), QByteArray()};
        // Across servers, the redirect target never sees the token: a 503 is retried unsigned and
        // a 401 ends with no refresh. On the caller's server, a 503 is retried with t1 and a 401
        // is refreshed to t2.
        QTest::newRow("a 503 from another server is retried without a token")
            << false << HttpReply::bytes(503, "busy") << unsigned2 << 0;
        QTest::newRow("a 401 from another server asks no refresh")
            << false << HttpReply::bytes(401, "who") << QList<QByteArray>{QByteArray()} << 0;
        QTest::newRow("a 503 on the caller's server is retried with its token")
            << true << HttpReply::bytes(503, "busy") << QList<QByteArray>{"t1", "t1"} << 0;
        QTest::newRow("a 401 on the caller's server is signed afresh")
            << true << HttpReply::bytes(401, "expired") << QList<QByteArray>{"t1", "t2"} << 1;
    }
    void aRetryAfterARedirectElsewhereGoesOutUnsigned()
    {
        QFETCH(bool, sameOrigin);
        QFETCH(HttpReply, firstAnswer);
        QFETCH(QList<QByteArray>, tokensSeen);
        QFETCH(int, primes);
        LoopbackHttpServer origin;
        LoopbackHttpServer other;
        // The redirect target is the origin itself or a second server, by the row.
        LoopbackHttpServer &target = sameOrigin ? origin : other;
        origin.route("GET", QStringLiteral("/start"),
                     HttpReply::empty(302).withHeader("Location", target.url(QStringLiteral("/moved")).toEncoded()));
        target.route("GET", QStringLiteral("/moved"), QList<HttpReply>{firstAnswer, HttpReply::bytes(200, "ok")});
        auto authorizer = std::make_shared<BearerAuthorizer>();
        authorizer->refreshes = true;
        auto fetcher = retryingFetcher(origin.url(QStringLiteral("/start")));
        fetcher->setAuthorizer(authorizer);
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        // The first request, to the origin, is always signed with t1.
        QCOMPARE(origin.requestsTo(QStringLiteral("/start")).value(0).bearerToken(), QByteArray("t1"));
        QList<QByteArray> seen;
        for (const auto &request : target.requestsTo(QStringLiteral("/moved"))) {
            seen.append(request.bearerToken());
        }
        QCOMPARE(seen, tokensSeen);
        QCOMPARE(authorizer->primes, primes);
    }

    void aStopAfterARetryableAnswerBeganRetriesNothing_data()
    {
        QTest::addColumn<bool>("stopTriggersCompletion");
        QTest::newRow("a plain stop ends it silently") << false;
        QTest::newRow("a stop that owes the completion ends it cancelled") << true;
    }
    void aStopAfterARetryableAnswerBeganRetriesNothing()
    {
        QFETCH(bool, stopTriggersCompletion);
        LoopbackHttpServer server;
        // The headers of a 503 and the start of its body; the rest never comes.
        server.route("GET", QStringLiteral("/busy"),
                     HttpReply::chunked(503, {{std::chrono::milliseconds(0), "b"}, {std::chrono::hours(1), "usy"}}));
        auto fetcher = retryingFetcher(server.url(QStringLiteral("/busy")));
        fetcher->setStopFetchingTriggersCompletionHandler(stopTriggersCompletion);
        NotificationLog log(fetcher.get());
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        // A status code of 503 means the headers have arrived; the fetch is stopped right after
        // that.
        QVERIFY(waitUntil([&] { return fetcher->statusCode() == 503; }));
        fetcher->stopFetching();
        QVERIFY(waitUntil([&] { return log.count(kKVSSessionFetcherStoppedNotification) == 1; }));
        // Once stopped, no retry delay starts, no retry timer remains and no second request goes
        // out. The completion runs only when stopping is set to trigger it, and then with the
        // user-cancelled error.
        QVERIFY(fetcher->waitForCompletionWithTimeout(5));
        QCOMPARE(log.count(kKVSSessionFetcherRetryDelayStartedNotification), 0);
        QVERIFY(!fetcher->hasRetryTimer());
        QCOMPARE(server.requestCount(), 1);
        QCOMPARE(outcome.calls, stopTriggersCompletion ? 1 : 0);
        if (stopTriggersCompletion) {
            QCOMPARE(outcome.error->domain, kKVSSessionFetcherErrorDomain);
            QCOMPARE(outcome.error->code, qint64(KVSSessionFetcherErrorUserCancelled));
        }
    }

    void stoppingDuringTheWaitEndsIt()
    {
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/busy"), HttpReply::bytes(503, "busy"));
        // A minimum wait of 5 s keeps the retry timer alive long enough to stop the fetch during
        // it.
        auto fetcher = retryingFetcher(server.url(QStringLiteral("/busy")), 5, 30);
        NotificationLog log(fetcher.get());
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(waitUntil([&] { return fetcher->hasRetryTimer(); }));
        fetcher->stopFetching();
        // Stopping removes the retry timer at once and posts one retry-delay-stopped and one
        // stopped notification.
        QVERIFY(!fetcher->hasRetryTimer());
        QCOMPARE(log.count(kKVSSessionFetcherRetryDelayStoppedNotification), 1);
        QCOMPARE(log.count(kKVSSessionFetcherStoppedNotification), 1);
        // Running pending events lets any queued completion run, so the count of zero shows that
        // none was scheduled.
        QCoreApplication::processEvents();
        QCOMPARE(outcome.calls, 0);
        QCOMPARE(server.requestCount(), 1);
    }
};

QTEST_GUILESS_MAIN(TestFetcherRetry)
#include "tst_fetcher_retry.moc"
