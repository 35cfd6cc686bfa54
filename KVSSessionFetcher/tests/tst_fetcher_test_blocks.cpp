/*
 * Tests the test-block hook of KVSSessionFetcher, a callable set on one fetcher or globally that
 * answers a fetch in place of the network. Most tests aim the fetcher at a LoopbackHttpServer, so
 * the server's request count shows whether a real request went out. Each test installs a block,
 * starts the fetch with an Outcome handler and waits on it. It then checks the data, the error,
 * the progress callbacks and the retry counters. CannedAnswer supplies a fixed reply and counts
 * its calls, and cleanup clears the global block after every test so it cannot answer fetches in
 * the next one.
 */
#include "FetcherTestSupport.h"
#include "KVSSessionFetcher/KVSSessionFetcher.h"
#include "KVSSessionFetcher/UrlError.h"
#include "testing/LoopbackHttpServer.h"

#include <QBuffer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace tavi::net;
using tavi::Error;
using tavi::testing::HttpReply;
using tavi::testing::LoopbackHttpServer;
using tavi::testing::waitUntil;

namespace {

// Marks the response as HTTP with the given status and URL; every other field keeps its default.
UrlResponse okResponse(const QUrl &url, int status = 200)
{
    UrlResponse response;
    response.url = url;
    response.isHttp = true;
    response.statusCode = status;
    return response;
}

// Answers every fetch with the same response and data, counting the calls.
struct CannedAnswer {
    // Lets tests prove how often the block ran, for example once with no retry or never after the
    // global block is cleared.
    int calls = 0;
    // An empty status makes the block respond with no response at all, though data and error are
    // still passed.
    std::optional<int> status = 200;
    KVSSessionFetcher::Data data;
    KVSSessionFetcher::OptionalError error;

    // The lambda captures this, so the CannedAnswer must outlive every fetch using the block; the
    // response URL is read from the fetcher's request at call time.
    KVSSessionFetcher::TestBlock block()
    {
        return [this](KVSSessionFetcher &fetcher, KVSSessionFetcher::TestResponse respond) {
            ++calls;
            respond(status ? std::optional(okResponse(fetcher.request()->url, *status)) : std::nullopt, data, error);
        };
    }
};

} // namespace

class TestFetcherTestBlocks : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs after each test function, even one that failed midway, so a global block set there
    // cannot leak into later tests.
    void cleanup() { KVSSessionFetcher::setGlobalTestBlock(nullptr); }

    void aSimulatedUploadReadsTheWholeBodyStream_data()
    {
        QTest::addColumn<bool>("giveStream");
        QTest::addColumn<qint64>("expectedError"); // 0: none
        QTest::newRow("the stream's bytes are what was sent") << true << qint64(0);
        // A provider that answers nullptr must end the fetch with
        // kUrlErrorRequestBodyStreamExhausted in kNSURLErrorDomain.
        QTest::newRow("no stream ends the fetch with the body stream error")
            << false << qint64(kUrlErrorRequestBodyStreamExhausted);
    }
    // A body-stream provider turns the fetch into a POST, and the provider is asked exactly once
    // even though the body spans more than one read. When a stream is given, the last
    // send-progress total must equal all 1500 bytes before the canned answer arrives.
    void aSimulatedUploadReadsTheWholeBodyStream()
    {
        QFETCH(bool, giveStream);
        QFETCH(qint64, expectedError);
        auto fetcher = KVSSessionFetcher::fetcherWithURLString(QStringLiteral("https://a.test/up"));
        const QByteArray body(1500, 's'); // more than one read's worth
        int asked = 0;
        // The provider and progress lambdas capture locals by reference; this is sound only
        // because the fetch is waited on before the function returns.
        fetcher->setBodyStreamProvider([&](BodyStreamAnswer answer) {
            ++asked;
            auto buffer = std::make_shared<QBuffer>();
            buffer->setData(body);
            answer(giveStream ? buffer : nullptr);
        });
        QList<qint64> sentTotals;
        fetcher->setSendProgressBlock([&](qint64, qint64 total, qint64) { sentTotals.append(total); });
        CannedAnswer canned;
        canned.data = QByteArray("stored");
        fetcher->setTestBlock(canned.block());
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QCOMPARE(asked, 1);
        QCOMPARE(fetcher->request()->httpMethod, QByteArray("POST"));
        if (expectedError == 0) {
            QVERIFY(!outcome.error);
            QCOMPARE(outcome.data, QByteArray("stored"));
            // Only the last total is compared, so the number of progress calls may vary.
            QCOMPARE(sentTotals.value(sentTotals.size() - 1), qint64(body.size()));
        } else {
            QCOMPARE(outcome.error->domain, kNSURLErrorDomain);
            QCOMPARE(outcome.error->code, expectedError);
        }
    }

    // The will-cache block receives the cache entry proposed from the simulated answer, and
    // answering nullopt declines to store it. The proposal must carry the canned data, status 200
    // and the request URL that okResponse copied.
    void aSimulatedFetchOffersItsAnswerToTheCacheStep()
    {
        auto fetcher = KVSSessionFetcher::fetcherWithURLString(QStringLiteral("https://a.test/c"));
        std::optional<CachedUrlResponse> offered;
        fetcher->setWillCacheURLResponseBlock([&](const CachedUrlResponse &proposed, CacheAnswer answer) {
            offered = proposed;
            answer(std::nullopt);
        });
        CannedAnswer canned;
        canned.data = QByteArray("cacheable");
        fetcher->setTestBlock(canned.block());
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QVERIFY(offered);
        QCOMPARE(offered->data, QByteArray("cacheable"));
        QCOMPARE(offered->response.statusCode, 200);
        QCOMPARE(offered->response.url, QUrl(QStringLiteral("https://a.test/c")));
    }

    // Responding with response, data and error all empty makes the fetcher fall back to the real
    // request. The block is called once, the server sees one request and supplies the data, and
    // isUsingTestBlock is false afterwards.
    void anEmptyAnswerLetsTheRealRequestGoOut()
    {
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/real"), HttpReply::bytes(200, "from the server"));
        auto fetcher = loopbackFetcher(server.url(QStringLiteral("/real")));
        int asked = 0;
        fetcher->setTestBlock([&asked](KVSSessionFetcher &, KVSSessionFetcher::TestResponse respond) {
            ++asked;
            respond(std::nullopt, std::nullopt, std::nullopt);
        });
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QCOMPARE(asked, 1);
        QVERIFY(!outcome.error);
        QCOMPARE(outcome.data, QByteArray("from the server"));
        QCOMPARE(server.requestCount(), 1);
        QVERIFY(!fetcher->isUsingTestBlock());
    }

    // With a 10-byte body and a chunk count of 3, sending and receiving are both reported in
    // pieces of 4, 4 and 2. That is two pieces of ceil(10/3) = 4 bytes and a last piece holding
    // the remaining 2.
    void aSimulatedBodyArrivesInPiecesAfterTheProgressSawItAll()
    {
        LoopbackHttpServer server;
        auto fetcher = loopbackFetcher(server.url(QStringLiteral("/simulated")));
        fetcher->setBodyData(QByteArray("0123456789"));
        fetcher->setTestBlockAccumulateDataChunkCount(3);
        CannedAnswer answer;
        answer.data = QByteArray("abcdefghij");
        fetcher->setTestBlock(answer.block());
        QList<qint64> sent;
        QList<std::pair<qint64, qint64>> received;
        int statusSeen = 0;
        // Each call reports one piece's size; expected is always the 10 body bytes and the running
        // total never exceeds it.
        fetcher->setSendProgressBlock([&sent](qint64 bytes, qint64 total, qint64 expected) {
            sent.append(bytes);
            QCOMPARE(expected, 10);
            QVERIFY(total <= expected);
        });
        fetcher->setReceivedProgressBlock([&received](qint64 bytes, qint64 total) { received.append({bytes, total}); });
        // The ResponseAnswer is never called here; the block only records the status.
        fetcher->setDidReceiveResponseBlock(
            [&statusSeen](const UrlResponse &response, ResponseAnswer) { statusSeen = response.statusCode; });
        Outcome outcome;
        // Checks that all three received-progress calls happened before completion, then forwards
        // to the Outcome.
        fetcher->beginFetchWithCompletionHandler(
            [&](KVSSessionFetcher::Data data, KVSSessionFetcher::OptionalError error) {
                QCOMPARE(received.size(), 3); // every piece was reported before the end
                outcome.handler()(std::move(data), std::move(error));
            });
        // True right after begin, while the simulated answer is still in flight.
        QVERIFY(fetcher->isUsingTestBlock());
        QVERIFY(outcome.wait());
        QVERIFY(!outcome.error);
        QCOMPARE(outcome.data, QByteArray("abcdefghij"));
        QCOMPARE(sent, (QList<qint64>{4, 4, 2}));
        // Each pair is (piece size, running total): 4 gives 4, then 4 gives 8, then 2 gives 10.
        QCOMPARE(received, (QList<std::pair<qint64, qint64>>{{4, 4}, {4, 8}, {2, 10}}));
        QCOMPARE(statusSeen, 200);
        QCOMPARE(fetcher->statusCode(), 200);
        // Zero requests shows the block fully replaced the network, status included.
        QCOMPARE(server.requestCount(), 0);
    }

    // All rows split the same 10-byte answer. A count of 0 behaves like 1, and a count above the
    // byte count stops at single bytes, so 20 yields ten 1-byte pieces rather than empty ones.
    void accumulatedPiecesFollowTheChunkCount_data()
    {
        QTest::addColumn<unsigned>("count");
        QTest::addColumn<QList<int>>("pieces");
        QTest::newRow("a count of 0 counts as 1") << 0U << QList<int>{10};
        QTest::newRow("one piece") << 1U << QList<int>{10};
        QTest::newRow("three pieces of 4, 4 and 2") << 3U << QList<int>{4, 4, 2};
        QTest::newRow("more pieces than bytes") << 20U << QList<int>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    }
    void accumulatedPiecesFollowTheChunkCount()
    {
        QFETCH(unsigned, count);
        QFETCH(QList<int>, pieces);
        LoopbackHttpServer server;
        auto fetcher = loopbackFetcher(server.url(QStringLiteral("/simulated")));
        fetcher->setTestBlockAccumulateDataChunkCount(count);
        CannedAnswer answer;
        answer.data = QByteArray("abcdefghij");
        fetcher->setTestBlock(answer.block());
        QList<int> seen;
        QByteArray joined;
        // A piece with no data counts as 0 bytes; joined must equal the whole answer, so no byte
        // may be lost or repeated.
        fetcher->setAccumulateDataBlock([&](KVSSessionFetcher::Data piece) {
            const QByteArray bytes = piece.value_or(QByteArray());
            seen.append(int(bytes.size()));
            joined += bytes;
        });
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QVERIFY(!outcome.error);
        QCOMPARE(seen, pieces);
        QCOMPARE(joined, QByteArray("abcdefghij"));
    }

    // The first call answers 503 with an error in the status domain, and the fetcher retries it
    // after a short interval; the second call succeeds. The block therefore runs twice, retryCount
    // is 1 and the server is never contacted.
    void aRetryableSimulatedErrorIsRetriedThroughTheBlock()
    {
        LoopbackHttpServer server;
        auto fetcher = loopbackFetcher(server.url(QStringLiteral("/flaky")));
        fetcher->setRetryEnabled(true);
        fetcher->setMinRetryInterval(0.01);
        fetcher->setMaxRetryInterval(0.2);
        int calls = 0;
        fetcher->setTestBlock([&calls](KVSSessionFetcher &f, KVSSessionFetcher::TestResponse respond) {
            if (++calls == 1) {
                respond(okResponse(f.request()->url, 503), std::nullopt, Error(kKVSSessionFetcherStatusDomain, 503));
            } else {
                respond(okResponse(f.request()->url), QByteArray("second time"), std::nullopt);
            }
        });
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QCOMPARE(calls, 2);
        QVERIFY(!outcome.error);
        QCOMPARE(outcome.data, QByteArray("second time"));
        QCOMPARE(fetcher->retryCount(), 1U);
        QCOMPARE(server.requestCount(), 0);
    }

    // With retries on, a 404 is still not retried: the block runs once and its error reaches the
    // completion handler.
    void aNonRetryableSimulatedErrorEndsTheFetch()
    {
        LoopbackHttpServer server;
        auto fetcher = loopbackFetcher(server.url(QStringLiteral("/gone")));
        fetcher->setRetryEnabled(true);
        fetcher->setMinRetryInterval(0.01);
        CannedAnswer answer;
        answer.status = 404;
        answer.error = Error(kKVSSessionFetcherStatusDomain, 404);
        fetcher->setTestBlock(answer.block());
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QCOMPARE(answer.calls, 1);
        QVERIFY(outcome.error);
        QCOMPARE(outcome.error->code, 404);
    }

    void theBodyFileDecidesWhichErrorSurvives_data()
    {
        QTest::addColumn<bool>("readable");
        QTest::newRow("a readable body file keeps the simulated error") << true;
        QTest::newRow("an unreadable body file makes its read error the outcome") << false;
    }
    // The body file is sent in pieces before the simulated 500 answer. A readable 12-byte file is
    // reported as 5, 5 and 2 bytes and the simulated error survives. When the path is a directory,
    // the read failure replaces it with an error in kNSCocoaErrorDomain.
    void theBodyFileDecidesWhichErrorSurvives()
    {
        QFETCH(bool, readable);
        QTemporaryDir dir;
        QString body = dir.filePath(QStringLiteral("body.bin"));
        if (readable) {
            QFile file(body);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // Writes exactly 12 bytes, matching the 5 + 5 + 2 sends expected below.
            file.write("twelve bytes");
        } else {
            // It exists, so the fetch begins, but it cannot be read as a file.
            QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("body.bin")));
        }
        LoopbackHttpServer server;
        auto fetcher = loopbackFetcher(server.url(QStringLiteral("/upload")));
        fetcher->setBodyFileURL(body);
        CannedAnswer answer;
        answer.status = 500;
        answer.error = Error(kKVSSessionFetcherStatusDomain, 500);
        fetcher->setTestBlock(answer.block());
        QList<qint64> sent;
        fetcher->setSendProgressBlock([&sent](qint64 bytes, qint64, qint64) { sent.append(bytes); });
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QVERIFY(outcome.error);
        if (readable) {
            QCOMPARE(outcome.error->domain, kKVSSessionFetcherStatusDomain);
            QCOMPARE(outcome.error->code, 500);
            QCOMPARE(sent, (QList<qint64>{5, 5, 2}));
        } else {
            QCOMPARE(outcome.error->domain, kNSCocoaErrorDomain);
        }
    }

    // With a destination file set, the simulated data goes to that path and the completion gets no
    // data. The sub directory does not exist beforehand, so the fetch must create it. Download
    // progress ends at 13, the length of the canned data.
    void aSimulatedDownloadGoesToTheDestinationFile()
    {
        QTemporaryDir dir;
        const QString destination = dir.filePath(QStringLiteral("sub/out.bin"));
        LoopbackHttpServer server;
        auto fetcher = loopbackFetcher(server.url(QStringLiteral("/file")));
        fetcher->setDestinationFileURL(destination);
        CannedAnswer answer;
        answer.data = QByteArray("file contents");
        fetcher->setTestBlock(answer.block());
        qint64 downloaded = 0;
        fetcher->setDownloadProgressBlock([&downloaded](qint64, qint64 total, qint64) { downloaded = total; });
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QVERIFY(!outcome.error);
        QVERIFY(!outcome.data);
        QCOMPARE(downloaded, 13);
        QFile file(destination);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("file contents"));
    }

    // The global block answers a fetcher without its own block, and a fetcher's own block takes
    // precedence; each is called once. After the global block is cleared, a new fetcher reaches
    // the server and the global count stays at 1.
    void theGlobalBlockAnswersFetchersWithoutTheirOwn()
    {
        LoopbackHttpServer server;
        CannedAnswer global;
        global.data = QByteArray("global");
        KVSSessionFetcher::setGlobalTestBlock(global.block());
        CannedAnswer own;
        own.data = QByteArray("own");

        auto plain = loopbackFetcher(server.url(QStringLiteral("/a")));
        auto withOwn = loopbackFetcher(server.url(QStringLiteral("/b")));
        withOwn->setTestBlock(own.block());
        Outcome plainOutcome;
        Outcome ownOutcome;
        plain->beginFetchWithCompletionHandler(plainOutcome.handler());
        withOwn->beginFetchWithCompletionHandler(ownOutcome.handler());
        QVERIFY(plainOutcome.wait());
        QVERIFY(ownOutcome.wait());
        QCOMPARE(plainOutcome.data, QByteArray("global"));
        QCOMPARE(ownOutcome.data, QByteArray("own"));
        QCOMPARE(global.calls, 1);
        QCOMPARE(own.calls, 1);

        // Cleared, the next fetch goes to the network again.
        KVSSessionFetcher::setGlobalTestBlock(nullptr);
        // The route exists only for the fetch that is meant to reach the server.
        server.route("GET", QStringLiteral("/c"), HttpReply::bytes(200, "network"));
        auto later = loopbackFetcher(server.url(QStringLiteral("/c")));
        Outcome laterOutcome;
        later->beginFetchWithCompletionHandler(laterOutcome.handler());
        QVERIFY(laterOutcome.wait());
        QCOMPARE(laterOutcome.data, QByteArray("network"));
        QCOMPARE(global.calls, 1);
    }

    // The block stores respond without calling it, leaving the fetch in flight. After
    // stopFetching, a late call to respond must be ignored. The fetch still counts as finished for
    // waitForCompletionWithTimeout, but the handler never runs and no request goes out.
    void aStopDuringTheSimulationEndsItSilently()
    {
        LoopbackHttpServer server;
        auto fetcher = loopbackFetcher(server.url(QStringLiteral("/slow")));
        KVSSessionFetcher::TestResponse pending;
        fetcher->setTestBlock(
            [&pending](KVSSessionFetcher &, KVSSessionFetcher::TestResponse respond) { pending = std::move(respond); });
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(pending);
        fetcher->stopFetching();
        pending(okResponse(server.url()), QByteArray("late"), std::nullopt);
        QVERIFY(fetcher->waitForCompletionWithTimeout(2));
        // Flushes queued events, so a handler posted to the event loop would be counted before the
        // check.
        QCoreApplication::processEvents();
        QCOMPARE(outcome.calls, 0);
        QCOMPARE(server.requestCount(), 0);
    }
};

QTEST_GUILESS_MAIN(TestFetcherTestBlocks)
#include "tst_fetcher_test_blocks.moc"
