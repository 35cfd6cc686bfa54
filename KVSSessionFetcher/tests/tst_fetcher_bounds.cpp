/*
 * Tests three limits that KVSSessionFetcher keeps on what a server sends, each against a
 * LoopbackHttpServer. The first is a response deadline for bodies held in memory, the second a cap
 * on body size. The third is that cookies must not pass from one caller to another through the
 * disk cache. Every test builds its fetcher with loopbackFetcher and starts it with
 * beginFetchWithCompletionHandler. Once Outcome.wait() succeeds, it reads the error domain and
 * code, or the data the handler received.
 */
#include "FetcherTestSupport.h"
#include "KVSSessionFetcher/KVSSessionFetcher.h"
#include "KVSSessionFetcher/UrlError.h"
#include "testing/LoopbackHttpServer.h"

#include <QNetworkCacheMetaData>
#include <QNetworkDiskCache>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>

using namespace std::chrono_literals;
using namespace tavi::net;
using tavi::testing::HttpReply;
using tavi::testing::LoopbackHttpServer;

class TestFetcherBounds : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Both rows fetch the same slow answer; they differ only in whether an accumulate block takes
    // the body as it comes.
    void anAnswerHeldInMemoryIsGivenUpAtItsDeadline_data()
    {
        QTest::addColumn<bool>("accumulated"); // the caller takes the body piece by piece
        QTest::newRow("a body held in memory ends at the deadline") << false;
        QTest::newRow("a body the caller takes as it comes has no deadline") << true;
    }
    void anAnswerHeldInMemoryIsGivenUpAtItsDeadline()
    {
        QFETCH(bool, accumulated);
        LoopbackHttpServer server;
        // Never silent for long, done only after well past the deadline.
        server.route("GET", QStringLiteral("/slow"), HttpReply::trickle(200, QByteArray(40, 'x'), 40ms));
        auto fetcher = loopbackFetcher(server.url(QStringLiteral("/slow")));
        // The 300 ms deadline passes long before the trickle ends, although no single gap between
        // pieces is that long. So only a limit on the whole answer, not a limit on silence, can
        // end this fetch.
        fetcher->setResponseDeadline(300ms);
        QByteArray pieces;
        // With an accumulate block the body is not held in memory and the deadline does not apply,
        // so all 40 bytes reach the caller without an error.
        if (accumulated) {
            fetcher->setAccumulateDataBlock(
                [&](KVSSessionFetcher::Data piece) { pieces += piece.value_or(QByteArray()); });
        }
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        if (accumulated) {
            QVERIFY2(!outcome.error, qPrintable(outcome.error ? outcome.error->domain : QString()));
            QCOMPARE(pieces, QByteArray(40, 'x'));
        } else {
            QVERIFY(outcome.error);
            QCOMPARE(outcome.error->domain, kNSURLErrorDomain);
            QCOMPARE(outcome.error->code, qint64(kUrlErrorTimedOut));
        }
    }

    void anAnswerTooLargeForMemoryEndsTheFetchWithItsOwnError_data()
    {
        QTest::addColumn<bool>("chunked"); // the body's length is not said up front
        QTest::newRow("a body of a length said up front") << false;
        QTest::newRow("a body sent in chunks") << true;
    }
    void anAnswerTooLargeForMemoryEndsTheFetchWithItsOwnError()
    {
        QFETCH(bool, chunked);
        // A 64 KiB body meets a 16 KiB cap. In the chunked row the first chunk alone, 40000 bytes,
        // already passes the cap, so the cap must be caught while reading, not only from a length
        // given up front.
        const QByteArray body(64 * 1024, 'y');
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/big"),
                     chunked ? HttpReply::chunked(200, {{0ms, body.left(40000)}, {0ms, body.mid(40000)}})
                             : HttpReply::bytes(200, body));
        server.route("GET", QStringLiteral("/fits"), HttpReply::bytes(200, body.left(1000)));
        auto tooLarge = loopbackFetcher(server.url(QStringLiteral("/big")));
        tooLarge->setMaximumResponseBodyBytes(16 * 1024);
        Outcome outcome;
        tooLarge->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QVERIFY(outcome.error);
        // The error is the fetcher's own ResponseTooLarge, not a URL error, and any data returned
        // with it stays within the 16 KiB cap.
        QCOMPARE(outcome.error->domain, kKVSSessionFetcherErrorDomain);
        QCOMPARE(outcome.error->code, qint64(KVSSessionFetcherErrorResponseTooLarge));
        QVERIFY(outcome.data.value_or(QByteArray()).size() <= 16 * 1024);

        // A 1000-byte body under the same cap arrives whole, so the cap acts only once it is
        // passed.
        auto fits = loopbackFetcher(server.url(QStringLiteral("/fits")));
        fits->setMaximumResponseBodyBytes(16 * 1024);
        Outcome small;
        fits->beginFetchWithCompletionHandler(small.handler());
        QVERIFY(small.wait());
        QVERIFY(!small.error);
        QCOMPARE(small.data, body.left(1000));
    }

    void theDiskCacheNeverHandsOneCallersCookieToAnother_data()
    {
        QTest::addColumn<bool>("keptEarlier"); // the entry was stored with its cookie before this build
        QTest::newRow("an answer that set a cookie") << false;
        QTest::newRow("an entry stored earlier with its cookie") << true;
    }
    void theDiskCacheNeverHandsOneCallersCookieToAnother()
    {
        QFETCH(bool, keptEarlier);
        LoopbackHttpServer server;
        // The answer is cacheable for ten minutes and sets a cookie through both Set-Cookie and
        // Set-Cookie2.
        server.route("GET", QStringLiteral("/doc"),
                     HttpReply::bytes(200, "anyone's document")
                         .withHeader("Cache-Control", "max-age=600")
                         .withHeader("Set-Cookie", "session=ann-session-token; Path=/")
                         .withHeader("Set-Cookie2", "legacy=ann; Version=1"));
        QTemporaryDir cacheDir;
        const QUrl url = server.url(QStringLiteral("/doc"));
        // Writes the entry straight through QNetworkDiskCache. prepare opens a device for the
        // body, and insert commits it under url with status 200, a Set-Cookie header and a
        // ten-minute expiry. The entry is therefore fresh when the fetcher first looks.
        if (keptEarlier) {
            QNetworkDiskCache earlier;
            earlier.setCacheDirectory(cacheDir.path());
            QNetworkCacheMetaData metaData;
            metaData.setUrl(url);
            metaData.setRawHeaders({{"Content-Type", "text/plain"},
                                    {"Cache-Control", "max-age=600"},
                                    {"Set-Cookie", "session=ann-session-token; Path=/"}});
            metaData.setAttributes({{QNetworkRequest::HttpStatusCodeAttribute, 200}});
            metaData.setExpirationDate(QDateTime::currentDateTimeUtc().addSecs(600));
            metaData.setSaveToDisk(true);
            QIODevice *device = earlier.prepare(metaData);
            QVERIFY(device);
            device->write("anyone's document");
            earlier.insert(device);
        }
        // Each round has its own storage, kept alive in storages for the checks after the loop,
        // and both rounds use the same cache directory. Round two can therefore learn of round one
        // only through the cache.
        QList<std::shared_ptr<KVSSessionCookieStorage>> storages;
        for (int round = 0; round < 2; ++round) {
            auto fetcher = loopbackFetcher(url);
            storages.append(std::make_shared<KVSSessionCookieStorage>());
            fetcher->setCookieStorage(storages.last());
            fetcher->setConfigurationBlock([&](KVSSessionFetcher &, UrlSessionConfiguration &configuration) {
                configuration.urlCacheDirectory = cacheDir.path();
            });
            Outcome outcome;
            fetcher->beginFetchWithCompletionHandler(outcome.handler());
            QVERIFY(outcome.wait());
            QCOMPARE(outcome.data, QByteArray("anyone's document"));
        }
        // The second fetch (both, for an entry stored earlier) came from the cache...
        QCOMPARE(server.requestCount(), keptEarlier ? 0 : 1);
        // ...and only the one the server itself answered holds its cookie.
        QCOMPARE(storages.at(0)->cookies().isEmpty(), keptEarlier);
        // Round two is always answered from the cache and gains no cookie from the stored headers.
        QVERIFY(storages.at(1)->cookies().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestFetcherBounds)
#include "tst_fetcher_bounds.moc"
