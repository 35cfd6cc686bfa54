#include "UploadTestSupport.h"

#include <QTemporaryDir>
#include <QTest>

using namespace tavi::net;
using tavi::testing::LoopbackResumableUploadServer;
using tavi::testing::waitUntil;
using Fault = tavi::testing::LoopbackResumableUploadServer::Fault;

namespace {

struct Cancellation
{
    int calls = 0;
    KVSSessionFetcher *fetcher = nullptr;
    KVSSessionFetcher::Data data;
    KVSSessionFetcher::OptionalError error;

    KVSSessionUploadFetcher::CancellationHandler handler()
    {
        return [this](KVSSessionFetcher *f, KVSSessionFetcher::Data d, KVSSessionFetcher::OptionalError e) {
            ++calls;
            fetcher = f;
            data = std::move(d);
            error = std::move(e);
        };
    }
};

} // namespace

class TestUploadPauseCancel : public QObject
{
    Q_OBJECT

    QTemporaryDir m_temp;

private Q_SLOTS:
    void initTestCase() { useScratchFetcherDefaults(m_temp.filePath(QStringLiteral("defaults.conf"))); }

    void resumingAnUploadThatIsNotPausedDoesNothing()
    {
        LoopbackResumableUploadServer server;
        const QUrl location = server.openUpload({}, 3000);
        auto fetcher = KVSSessionUploadFetcher::uploadFetcherWithLocation(location, QStringLiteral("audio/wav"), 1000, nullptr);
        fetcher->setAllowLocalhostRequest(true);
        fetcher->setUploadData(uploadPattern(3000));
        fetcher->resumeFetching();
        QVERIFY(!fetcher->isFetching());
        QVERIFY(!fetcher->fetcherInFlight());
        QCOMPARE(server.server().requestCount(), 0);
    }

    void aPausedUploadResumesFromTheServersOffset()
    {
        LoopbackResumableUploadServer server;
        server.scriptNext("upload", Fault::pass());
        server.scriptNext("upload", Fault::stall());
        const QByteArray source = uploadPattern(6000);
        auto fetcher = loopbackUpload(server, 1000);
        fetcher->setUploadData(source);
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(waitUntil([&] { return server.log().contains(QStringLiteral("upload (stalled)")); }));
        fetcher->pauseFetching();
        QVERIFY(fetcher->isPaused());
        QVERIFY(!fetcher->chunkFetcher());
        QVERIFY(!fetcher->isFetching());
        QVERIFY(fetcher->waitForCompletionWithTimeout(1));
        QCOMPARE(outcome.calls, 0);

        fetcher->resumeFetching();
        QVERIFY(!fetcher->isPaused());
        QVERIFY(outcome.wait());
        QVERIFY(!outcome.error);
        QCOMPARE(server.log().mid(0, 5), (QStringList{QStringLiteral("start"), QStringLiteral("upload@0+1000"),
                                                      QStringLiteral("upload (stalled)"), QStringLiteral("query"),
                                                      QStringLiteral("upload@1000+1000")}));
        QCOMPARE(sha256(server.upload().bytes), sha256(source));
    }

    void aQueryOutrunByAPauseAndResumeStartsNoSecondChain()
    {
        LoopbackResumableUploadServer server;
        const QByteArray source = uploadPattern(3500);
        const QUrl location = server.openUpload(source.left(1000), source.size());
        server.scriptNext("query", Fault::hold());
        server.scriptNext("query", Fault::pass());
        server.scriptNext("upload, finalize", Fault::hold());
        auto fetcher = KVSSessionUploadFetcher::uploadFetcherWithLocation(location, QStringLiteral("audio/wav"), 1000, nullptr);
        fetcher->setAllowLocalhostRequest(true);
        fetcher->setUploadData(source);
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(waitUntil([&] { return server.heldCount() == 1; }));
        fetcher->pauseFetching();
        fetcher->resumeFetching();
        // The newer query answers and its chunk is under way.
        QVERIFY(waitUntil([&] { return server.heldCount() == 2; }));
        const auto chunk = fetcher->chunkFetcher();
        QVERIFY(chunk);

        // Now the query from before the pause answers too.
        int completions = 0;
        QObject observer;
        connect(&tavi::net::NotificationCenter::defaultCenter(), &tavi::net::NotificationCenter::posted, &observer,
                [&completions](const QString &name) { completions += name == kKVSSessionFetcherCompletionInvokedNotification; });
        QVERIFY(server.releaseHeld());
        QVERIFY(waitUntil([&] { return completions == 1; }));
        QCoreApplication::sendPostedEvents();
        QCOMPARE(fetcher->chunkFetcher(), chunk);

        QVERIFY(server.releaseHeld());
        QVERIFY(outcome.wait());
        QVERIFY(!outcome.error);
        QVERIFY(fetcher->waitForCompletionWithTimeout(2));
        QCOMPARE(server.log(), (QStringList{QStringLiteral("query"), QStringLiteral("query (held)"), QStringLiteral("query"),
                                            QStringLiteral("upload, finalize@1000+2500"),
                                            QStringLiteral("upload, finalize (held)")}));
        QCOMPARE(sha256(server.upload(location).bytes), sha256(source));
        QCOMPARE(outcome.calls, 1);
    }

    void stoppingAfterTheLocationCancelsTheUploadOnTheServer()
    {
        LoopbackResumableUploadServer server;
        server.scriptNext("upload", Fault::stall());
        auto fetcher = loopbackUpload(server, 1000);
        fetcher->setUploadData(uploadPattern(6000));
        Cancellation cancellation;
        fetcher->setCancellationHandler(cancellation.handler());
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(waitUntil([&] { return server.log().contains(QStringLiteral("upload (stalled)")); }));
        fetcher->stopFetching();
        QVERIFY(fetcher->uploadLocationURL().isEmpty());
        QVERIFY(waitUntil([&] { return cancellation.calls > 0; }));
        QVERIFY(fetcher->waitForCompletionWithTimeout(2));
        QCOMPARE(cancellation.calls, 1);
        QVERIFY(cancellation.fetcher);
        QVERIFY(!cancellation.error);
        QCOMPARE(server.count("cancel"), 1);
        QCOMPARE(server.upload().status, QByteArray("cancelled"));
        QCOMPARE(outcome.calls, 0);
        QVERIFY(!fetcher->hasCancellationHandler());
    }

    void aStoppedUploadItsCallerLetGoOfStillCancelsAndTells()
    {
        LoopbackResumableUploadServer server;
        server.scriptNext("upload", Fault::stall());
        auto fetcher = loopbackUpload(server, 1000);
        fetcher->setUploadData(uploadPattern(6000));
        Cancellation cancellation;
        fetcher->setCancellationHandler(cancellation.handler());
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(waitUntil([&] { return server.log().contains(QStringLiteral("upload (stalled)")); }));
        fetcher->stopFetching();
        const std::weak_ptr<KVSSessionUploadFetcher> weak = fetcher;
        fetcher.reset();

        QVERIFY(waitUntil([&] { return cancellation.calls > 0; }));
        QVERIFY(cancellation.fetcher);
        QVERIFY(!cancellation.error);
        QCOMPARE(server.count("cancel"), 1);
        QCOMPARE(server.upload().status, QByteArray("cancelled"));
        QVERIFY(waitUntil([&] { return weak.expired(); }));
        QCOMPARE(cancellation.calls, 1);
        QCOMPARE(outcome.calls, 0);
    }

    void stoppingBeforeTheLocationTellsTheHandlerWithNothing()
    {
        LoopbackResumableUploadServer server;
        server.scriptNext("start", Fault::stall());
        auto fetcher = loopbackUpload(server, 1000);
        fetcher->setUploadData(uploadPattern(6000));
        Cancellation cancellation;
        fetcher->setCancellationHandler(cancellation.handler());
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(waitUntil([&] { return server.log().contains(QStringLiteral("start (stalled)")); }));
        fetcher->stopFetching();
        QVERIFY(waitUntil([&] { return cancellation.calls > 0; }));
        QVERIFY(!cancellation.fetcher);
        QVERIFY(!cancellation.data);
        QVERIFY(!cancellation.error);
        QVERIFY(fetcher->waitForCompletionWithTimeout(2));
        QCOMPARE(server.count("cancel"), 0);
        QCOMPARE(outcome.calls, 0);
        QVERIFY(!fetcher->isFetching());
    }

    void waitingEndsOnlyWhenNothingIsLeftInFlight()
    {
        LoopbackResumableUploadServer server;
        server.scriptNext("upload, finalize", Fault::stall());
        auto fetcher = loopbackUpload(server, 1000);
        fetcher->setUploadData(uploadPattern(2000));
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(waitUntil([&] { return server.log().contains(QStringLiteral("upload, finalize (stalled)")); }));
        QVERIFY(fetcher->isFetching());
        QVERIFY(!fetcher->waitForCompletionWithTimeout(0.05));
        QCOMPARE(fetcher->activeFetcher(), fetcher->chunkFetcher());
        fetcher->stopFetching();
        QVERIFY(fetcher->waitForCompletionWithTimeout(2));
        QVERIFY(!fetcher->isFetching());
    }
};

QTEST_GUILESS_MAIN(TestUploadPauseCancel)
#include "tst_upload_pause_cancel.moc"
