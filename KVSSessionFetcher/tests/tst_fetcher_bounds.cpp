#include "FetcherTestSupport.h"
#include "KVSSessionFetcher/KVSSessionFetcher.h"
#include "KVSSessionFetcher/UrlError.h"
#include "testing/LoopbackHttpServer.h"

#include <QTest>

#include <chrono>

using namespace std::chrono_literals;
using namespace tavi::net;
using tavi::testing::HttpReply;
using tavi::testing::LoopbackHttpServer;

class TestFetcherBounds : public QObject {
    Q_OBJECT

private Q_SLOTS:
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
        fetcher->setResponseDeadline(300ms);
        QByteArray pieces;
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
        QCOMPARE(outcome.error->domain, kKVSSessionFetcherErrorDomain);
        QCOMPARE(outcome.error->code, qint64(KVSSessionFetcherErrorResponseTooLarge));
        QVERIFY(outcome.data.value_or(QByteArray()).size() <= 16 * 1024);

        auto fits = loopbackFetcher(server.url(QStringLiteral("/fits")));
        fits->setMaximumResponseBodyBytes(16 * 1024);
        Outcome small;
        fits->beginFetchWithCompletionHandler(small.handler());
        QVERIFY(small.wait());
        QVERIFY(!small.error);
        QCOMPARE(small.data, body.left(1000));
    }
};

QTEST_GUILESS_MAIN(TestFetcherBounds)
#include "tst_fetcher_bounds.moc"
