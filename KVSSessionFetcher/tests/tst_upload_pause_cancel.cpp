/*
 * Exercises pausing, resuming and stopping a KVSSessionUploadFetcher against a loopback
 * resumable-upload server whose requests are scripted to pass, stall or be held. Each test scripts
 * the server first, then starts an upload and waits until the server log shows the targeted
 * request stalled or held. It then acts on the fetcher and checks the server's log and request
 * counts, the completion and cancellation handler calls, and a SHA-256 of the stored bytes.
 * Cancellation records what the cancellation handler receives, and StalledUpload bundles the setup
 * shared by the stop tests.
 */
#include "UploadTestSupport.h"

#include <QTemporaryDir>
#include <QTest>

using namespace tavi::net;
using tavi::testing::LoopbackResumableUploadServer;
using tavi::testing::waitUntil;
using Fault = tavi::testing::LoopbackResumableUploadServer::Fault;

namespace {

// Records every cancellation-handler call: how many there were and the arguments of the latest.
// Tests use it to check that the handler ran once, and whether it got a fetcher and data.
struct Cancellation {
    int calls = 0;
    KVSSessionFetcher *fetcher = nullptr;
    KVSSessionFetcher::Data data;
    KVSSessionFetcher::OptionalError error;

    KVSSessionUploadFetcher::CancellationHandler handler()
    {
        // Captures this, so the recorder must stay alive for as long as the fetcher can still
        // invoke the handler.
        return [this](KVSSessionFetcher *f, KVSSessionFetcher::Data d, KVSSessionFetcher::OptionalError e) {
            ++calls;
            fetcher = f;
            data = std::move(d);
            error = std::move(e);
        };
    }
};

// An upload of six chunks whose `step` request the server takes and never answers,
// with a cancellation handler and the caller's completion both watched.
struct StalledUpload {
    LoopbackResumableUploadServer server;
    std::shared_ptr<KVSSessionUploadFetcher> fetcher;
    Cancellation cancellation;
    Outcome outcome;

    // True once the server holds the request.
    bool beginStalledAt(const QString &step, bool stopTriggersCompletion = false)
    {
        // Scripted before the fetcher exists, so the first request matching step is the one that
        // stalls. With "upload", that is the chunk at offset 0.
        server.scriptNext(step.toLatin1(), Fault::stall());
        // 1000-byte chunks over 6000 bytes of data give six chunks.
        fetcher = loopbackUpload(server, 1000);
        fetcher->setUploadData(uploadPattern(6000));
        fetcher->setStopFetchingTriggersCompletionHandler(stopTriggersCompletion);
        fetcher->setCancellationHandler(cancellation.handler());
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        // The server logs a stalled request as its step name followed by " (stalled)", so this
        // waits until that entry appears.
        return waitUntil([this, step] { return server.log().contains(step + QStringLiteral(" (stalled)")); });
    }
};

} // namespace

class TestUploadPauseCancel : public QObject {
    Q_OBJECT

    QTemporaryDir m_temp;

private Q_SLOTS:
    // Points the fetcher defaults at a file inside the temporary directory, which is removed along
    // with m_temp.
    void initTestCase() { useScratchFetcherDefaults(m_temp.filePath(QStringLiteral("defaults.conf"))); }

    void resumingAnUploadThatIsNotPausedDoesNothing()
    {
        LoopbackResumableUploadServer server;
        // Opens an upload that has no bytes stored and 3000 expected, then returns its location
        // without the fetcher having made a request.
        const QUrl location = server.openUpload({}, 3000);
        auto fetcher =
            KVSSessionUploadFetcher::uploadFetcherWithLocation(location, QStringLiteral("audio/wav"), 1000, nullptr);
        // The loopback server listens on localhost, so the fetcher has to be allowed to send
        // requests there.
        fetcher->setAllowLocalhostRequest(true);
        fetcher->setUploadData(uploadPattern(3000));
        fetcher->resumeFetching();
        QVERIFY(!fetcher->isFetching());
        QVERIFY(!fetcher->fetcherInFlight());
        QCOMPARE(server.server().requestCount(), 0);
    }

    // The first chunk passes and the second stalls. After the pause, the resume has to ask the
    // server for its offset with a query and then continue from 1000 rather than from 0.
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
        // Pausing drops the chunk fetcher, so nothing is left in flight.
        QVERIFY(!fetcher->chunkFetcher());
        QVERIFY(!fetcher->isFetching());
        // Waiting returns true while paused because nothing is in flight, yet the completion
        // handler has not run.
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

    // The server already holds the first 1000 of 3500 bytes. The first query is held, the second
    // passes, and the remaining bytes go up in one held "upload, finalize" request. The pause and
    // resume issue a second query while the first is still held.
    void aQueryOutrunByAPauseAndResumeStartsNoSecondChain()
    {
        LoopbackResumableUploadServer server;
        const QByteArray source = uploadPattern(3500);
        const QUrl location = server.openUpload(source.left(1000), source.size());
        server.scriptNext("query", Fault::hold());
        server.scriptNext("query", Fault::pass());
        server.scriptNext("upload, finalize", Fault::hold());
        auto fetcher =
            KVSSessionUploadFetcher::uploadFetcherWithLocation(location, QStringLiteral("audio/wav"), 1000, nullptr);
        fetcher->setAllowLocalhostRequest(true);
        fetcher->setUploadData(source);
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(waitUntil([&] { return server.heldCount() == 1; }));
        fetcher->pauseFetching();
        fetcher->resumeFetching();
        // The newer query answers and its chunk is under way.
        QVERIFY(waitUntil([&] { return server.heldCount() == 2; }));
        // This is the chunk started by the newer query's answer. The stale query must not replace
        // it.
        const auto chunk = fetcher->chunkFetcher();
        QVERIFY(chunk);

        // Now the query from before the pause answers too.
        int completions = 0;
        // Counts completion notifications so the test knows when the stale query's completion has
        // actually run.
        QObject observer;
        connect(&tavi::net::NotificationCenter::defaultCenter(), &tavi::net::NotificationCenter::posted, &observer,
                [&completions](const QString &name) {
                    completions += name == kKVSSessionFetcherCompletionInvokedNotification;
                });
        QVERIFY(server.releaseHeld());
        QVERIFY(waitUntil([&] { return completions == 1; }));
        // Delivers queued events so that any chunk the stale completion might schedule would
        // appear before the comparison.
        QCoreApplication::sendPostedEvents();
        QCOMPARE(fetcher->chunkFetcher(), chunk);

        QVERIFY(server.releaseHeld());
        QVERIFY(outcome.wait());
        QVERIFY(!outcome.error);
        QVERIFY(fetcher->waitForCompletionWithTimeout(2));
        // The log holds only one upload request, which shows the stale query started no second
        // chain.
        QCOMPARE(server.log(), (QStringList{QStringLiteral("query"), QStringLiteral("query (held)"),
                                            QStringLiteral("query"), QStringLiteral("upload, finalize@1000+2500"),
                                            QStringLiteral("upload, finalize (held)")}));
        QCOMPARE(sha256(server.upload(location).bytes), sha256(source));
        QCOMPARE(outcome.calls, 1);
    }

    void stoppingTellsTheCancellationHandler_data()
    {
        QTest::addColumn<QString>("stalledStep");
        QTest::addColumn<bool>("handlerGetsAFetcher");
        QTest::addColumn<bool>("cancelRequestSent");
        // Once the start request has answered and the upload location exists, stopping sends a
        // cancel request to the server and the handler receives the fetcher with data.
        QTest::newRow("stopping after the location cancels the upload on the server")
            << QStringLiteral("upload") << true << true;
        // When start itself stalls there is no location yet, so the handler is called with a null
        // fetcher, no data and no cancel request.
        QTest::newRow("stopping before the location tells the handler with nothing")
            << QStringLiteral("start") << false << false;
    }

    void stoppingTellsTheCancellationHandler()
    {
        QFETCH(QString, stalledStep);
        QFETCH(bool, handlerGetsAFetcher);
        QFETCH(bool, cancelRequestSent);

        StalledUpload upload;
        QVERIFY(upload.beginStalledAt(stalledStep));
        auto &[server, fetcher, cancellation, outcome] = upload;
        fetcher->stopFetching();
        // The location is cleared in both rows, so a later resume cannot reach the old upload.
        QVERIFY(fetcher->uploadLocationURL().isEmpty());
        QVERIFY(waitUntil([&] { return cancellation.calls > 0; }));
        QVERIFY(fetcher->waitForCompletionWithTimeout(2));
        QCOMPARE(cancellation.calls, 1);
        QCOMPARE(bool(cancellation.fetcher), handlerGetsAFetcher);
        QCOMPARE(cancellation.data.has_value(), handlerGetsAFetcher);
        QVERIFY(!cancellation.error);
        QCOMPARE(server.count("cancel"), cancelRequestSent ? 1 : 0);
        if (cancelRequestSent) {
            QCOMPARE(server.upload().status, QByteArray("cancelled"));
            // After a cancel has been sent, the handler is consumed and cleared.
            QVERIFY(!fetcher->hasCancellationHandler());
        }
        QCOMPARE(outcome.calls, 0);
        QVERIFY(!fetcher->isFetching());
    }

    void aStopThatOwesTheCompletionHandsBackTheCancellationOnce_data()
    {
        QTest::addColumn<QString>("stalledStep");
        QTest::addColumn<bool>("paused");
        // Rows are plain literals that QFETCH reads as QString.
        QTest::newRow("while the start request runs") << "start" << false;
        QTest::newRow("while a chunk is in flight") << "upload" << false;
        QTest::newRow("while paused") << "upload" << true;
    }
    // With stop-triggers-completion on, stopping calls the completion handler with a UserCancelled
    // error. A second stop after that must call neither handler again, so completion stays at one
    // call and cancellation at one call at most.
    void aStopThatOwesTheCompletionHandsBackTheCancellationOnce()
    {
        QFETCH(QString, stalledStep);
        QFETCH(bool, paused);
        StalledUpload upload;
        QVERIFY(upload.beginStalledAt(stalledStep, true));
        auto &[server, fetcher, cancellation, outcome] = upload;
        if (paused) {
            fetcher->pauseFetching();
        }
        fetcher->stopFetching();
        QVERIFY(outcome.wait());
        QVERIFY(fetcher->waitForCompletionWithTimeout(5));
        QCOMPARE(outcome.error->domain, kKVSSessionFetcherErrorDomain);
        QCOMPARE(outcome.error->code, qint64(KVSSessionFetcherErrorUserCancelled));
        fetcher->stopFetching();
        QVERIFY(fetcher->waitForCompletionWithTimeout(5));
        QCOMPARE(outcome.calls, 1);
        QVERIFY(cancellation.calls <= 1);
        QVERIFY(!fetcher->isFetching());
    }

    void aStoppedUploadItsCallerLetGoOfStillCancelsAndTells()
    {
        StalledUpload upload;
        QVERIFY(upload.beginStalledAt(QStringLiteral("upload")));
        auto &[server, fetcher, cancellation, outcome] = upload;
        fetcher->stopFetching();
        // The weak pointer observes the fetcher without keeping it alive.
        const std::weak_ptr<KVSSessionUploadFetcher> weak = fetcher;
        fetcher.reset();

        // The cancel still runs after the caller has let go, so the fetcher must stay alive until
        // the cancellation handler has been told. Only then can it expire.
        QVERIFY(waitUntil([&] { return cancellation.calls > 0; }));
        QVERIFY(cancellation.fetcher);
        QVERIFY(!cancellation.error);
        QCOMPARE(server.count("cancel"), 1);
        QCOMPARE(server.upload().status, QByteArray("cancelled"));
        QVERIFY(waitUntil([&] { return weak.expired(); }));
        QCOMPARE(cancellation.calls, 1);
        QCOMPARE(outcome.calls, 0);
    }

    void waitingEndsOnlyWhenNothingIsLeftInFlight()
    {
        LoopbackResumableUploadServer server;
        // With 2000 bytes and 1000-byte chunks, the final request is "upload, finalize", and that
        // is the one that stalls.
        server.scriptNext("upload, finalize", Fault::stall());
        auto fetcher = loopbackUpload(server, 1000);
        fetcher->setUploadData(uploadPattern(2000));
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(waitUntil([&] { return server.log().contains(QStringLiteral("upload, finalize (stalled)")); }));
        QVERIFY(fetcher->isFetching());
        // A short wait fails because the stalled chunk is still in flight.
        QVERIFY(!fetcher->waitForCompletionWithTimeout(0.05));
        // During the chunk stage, the active fetcher is the chunk fetcher.
        QCOMPARE(fetcher->activeFetcher(), fetcher->chunkFetcher());
        fetcher->stopFetching();
        // Stopping ends the in-flight chunk, so the wait now succeeds.
        QVERIFY(fetcher->waitForCompletionWithTimeout(2));
        QVERIFY(!fetcher->isFetching());
    }
};

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(TestUploadPauseCancel)
#include "tst_upload_pause_cancel.moc"
