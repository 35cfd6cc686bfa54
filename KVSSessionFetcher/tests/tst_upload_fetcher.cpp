/*
 * Tests the resumable upload fetcher against a loopback server that records each protocol request
 * as a log line such as "upload@0+1000" and can be scripted per command with faults that pass,
 * answer with a status, keep only part of a chunk, drop the connection or hold the request. The
 * pure rules (chunk planning and reading the status header) are checked directly through data
 * rows. The end-to-end tests all follow one order: queue any faults on the server, build a
 * fetcher, give it one body source (bytes, a file path, a file handle or a data provider), begin
 * with a completion handler, wait, then compare the server's log, a hash of the bytes it kept, and
 * the error's domain and code. Faults must be scripted before the begin, because each one is taken
 * by the next request of its command. The whole test case runs with the temporary directory moved
 * into a scratch directory, so chunk files the fetcher writes can be checked for and removed
 * there.
 */
#include "UploadTestSupport.h"

#include "KVSSessionFetcher/KVSSessionFetcherService.h"
#include "KVSSessionFetcher/UrlError.h"

#include <QBuffer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#include <atomic>
#include <mutex>

using namespace tavi::net;
using tavi::testing::LoopbackResumableUploadServer;
using Fault = tavi::testing::LoopbackResumableUploadServer::Fault;
using Plan = KVSSessionUploadFetcher::ChunkPlan;

namespace {

// Where an upload's bytes come from.
enum class UploadBody { Data, File };
// How an upload starts, and where its bytes come from.
enum class UploadStart { Data, File, AtLocation };

// A second begin on one upload is answered with the fetcher's own refusal.
bool isRefusedBegin(Outcome &outcome)
{
    // Short-circuits on wait(), so an outcome whose handler never ran counts as not refused. A
    // refusal must carry the fetcher's own error domain and its download-failed code; an error
    // from the server or the network, such as a status-domain error, does not match.
    return outcome.wait() && outcome.error && outcome.error->domain == kKVSSessionFetcherErrorDomain &&
           outcome.error->code == qint64(KVSSessionFetcherErrorDownloadFailed);
}

} // namespace

// Registering these types with the meta-type system lets QTest::addColumn hold them in data rows;
// without it the _data functions below would not compile.
Q_DECLARE_METATYPE(KVSSessionUploadFetcher::ChunkPlan)
Q_DECLARE_METATYPE(tavi::testing::LoopbackResumableUploadServer::Fault)
Q_DECLARE_METATYPE(UploadBody)
Q_DECLARE_METATYPE(UploadStart)

class TestUploadFetcher : public QObject {
    Q_OBJECT

    QTemporaryDir m_temp;

private Q_SLOTS:
    // Runs once before every test. Each later check of leftover chunk files and of stale-file
    // removal relies on this scratch directory being the temporary directory.
    void initTestCase()
    {
        QVERIFY(m_temp.isValid());
        // On Unix QDir::tempPath reads TMPDIR, so this moves every temporary file the fetcher
        // makes into the scratch directory for the rest of the run.
        qputenv("TMPDIR", QFile::encodeName(m_temp.path()));
        // Compared against the canonical path so a temporary location reached through a symbolic
        // link still matches; a failure here means the environment change did not take effect.
        QCOMPARE(QDir::tempPath(), QDir(m_temp.path()).canonicalPath());
        // The fetcher defaults get a file inside the scratch directory, so the tests neither read
        // nor write defaults elsewhere.
        useScratchFetcherDefaults(m_temp.filePath(QStringLiteral("defaults.conf")));
    }

    // Each row gives an offset, the full length (-1 when unknown), the chunk size, the granularity
    // (0 for none) and whether a whole file is sent, with the plan expected back: the offset to
    // send from, the byte count and the command.
    void chunksAreSizedByTheProtocolRules_data()
    {
        QTest::addColumn<qint64>("offset");
        QTest::addColumn<qint64>("full");
        QTest::addColumn<qint64>("chunkSize");
        QTest::addColumn<qint64>("granularity");
        QTest::addColumn<bool>("wholeFile");
        QTest::addColumn<Plan>("plan");
        const QByteArray up = "upload";
        const QByteArray last = "upload, finalize";
        const QByteArray fin = "finalize";
        // 100 MiB, the largest chunk the rows expect outside a whole-file upload.
        const qint64 mib100 = 104857600;
        QTest::newRow("the first of three 4 MiB chunks")
            << 0LL << 10485760LL << 4194304LL << 0LL << false << Plan{0, 4194304, up};
        QTest::newRow("the second") << 4194304LL << 10485760LL << 4194304LL << 0LL << false
                                    << Plan{4194304, 4194304, up};
        // 10485760 - 8388608 = 2097152 bytes remain, less than one 4 MiB chunk, so this chunk both
        // uploads and finalizes.
        QTest::newRow("the last carries the rest")
            << 8388608LL << 10485760LL << 4194304LL << 0LL << false << Plan{8388608, 2097152, last};
        // With 1000-byte chunks, 3400 bytes left are sent in one finalizing chunk while 3600 left
        // still take a plain 1000-byte chunk; the two rows pin the cut-over between those amounts.
        QTest::newRow("3400 bytes left ride in one last chunk")
            << 6600LL << 10000LL << 1000LL << 0LL << false << Plan{6600, 3400, last};
        QTest::newRow("3600 bytes left take a full chunk")
            << 6400LL << 10000LL << 1000LL << 0LL << false << Plan{6400, 1000, up};
        // 1048577 is rounded down to a multiple of 262144: 4 × 262144 = 1048576.
        QTest::newRow("granularity rounds a larger size down")
            << 0LL << 10000000LL << 1048577LL << 262144LL << false << Plan{0, 1048576, up};
        // A size below the granularity is raised to one full unit of 262144.
        QTest::newRow("granularity raises a smaller size")
            << 0LL << 10000000LL << 102400LL << 262144LL << false << Plan{0, 262144, up};
        // 300000 lies inside the second 262144-byte unit, so sending starts again from 262144, its
        // start.
        QTest::newRow("an unaligned offset is rounded down to the granularity")
            << 300000LL << 10000000LL << 262144LL << 262144LL << false << Plan{262144, 262144, up};
        // The whole-file flag lifts the 100 MiB limit: 200 MiB go in one request, even though the
        // chunk size is larger still.
        QTest::newRow("a whole file above 100 MiB goes in one request")
            << 0LL << 2 * mib100 << 3 * mib100 << 0LL << true << Plan{0, 2 * mib100, last};
        QTest::newRow("other chunks stop at 100 MiB")
            << 0LL << 3 * mib100 << 3 * mib100 << 0LL << false << Plan{0, mib100, up};
        // When the offset equals the full length, nothing is left to send, and the plan is a
        // zero-length finalize.
        QTest::newRow("nothing left is an empty finalize")
            << 5000LL << 5000LL << 1000LL << 0LL << false << Plan{5000, 0, fin};
        // With a length of -1 the planner cannot know where the end is, so it never finalizes and
        // only sends another full chunk.
        QTest::newRow("an unknown length sends chunk after chunk")
            << 7000LL << -1LL << 1000LL << 0LL << false << Plan{7000, 1000, up};
        // A chunk size of 0 removes the chunk limit but not the 100 MiB limit, so 300 MiB still
        // start with a 100 MiB chunk.
        QTest::newRow("a chunk size of 0 means no limit, not empty chunks")
            << 0LL << 3 * mib100 << 0LL << 0LL << false << Plan{0, mib100, up};
        // A negative chunk size behaves like 0: all 5000 bytes fit under 100 MiB and go in one
        // finalizing chunk.
        QTest::newRow("a negative chunk size too") << 0LL << 5000LL << -1LL << 0LL << false << Plan{0, 5000, last};
    }
    void chunksAreSizedByTheProtocolRules()
    {
        QFETCH(qint64, offset);
        QFETCH(qint64, full);
        QFETCH(qint64, chunkSize);
        QFETCH(qint64, granularity);
        QFETCH(bool, wholeFile);
        QFETCH(Plan, plan);
        // planChunk is called as a static function with no fetcher, so these rows test the
        // planning rule alone.
        const Plan planned = KVSSessionUploadFetcher::planChunk(offset, full, chunkSize, granularity, wholeFile);
        // The three fields are compared one by one so a failure names the field that differs.
        QCOMPARE(planned.offset, plan.offset);
        QCOMPARE(planned.length, plan.length);
        QCOMPARE(planned.command, plan.command);
    }

    // Rows of a raw x-goog-upload-status value and the status constant the fetcher should read
    // from it.
    void theUploadStatusIsReadFromItsHeader_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<int>("status");
        QTest::newRow("active") << QByteArray("active") << int(KVSSessionUploadFetcher::kStatusActive);
        QTest::newRow("final") << QByteArray("final") << int(KVSSessionUploadFetcher::kStatusFinal);
        QTest::newRow("cancelled") << QByteArray("cancelled") << int(KVSSessionUploadFetcher::kStatusCancelled);
        // The value is matched without regard to case, so "Final" counts as final.
        QTest::newRow("case does not matter") << QByteArray("Final") << int(KVSSessionUploadFetcher::kStatusFinal);
        QTest::newRow("anything else is unknown") << QByteArray("done") << int(KVSSessionUploadFetcher::kStatusUnknown);
        // An empty value stands for the header being absent altogether, not for a header with an
        // empty value.
        QTest::newRow("no header is unknown") << QByteArray() << int(KVSSessionUploadFetcher::kStatusUnknown);
    }
    void theUploadStatusIsReadFromItsHeader()
    {
        QFETCH(QByteArray, value);
        QFETCH(int, status);
        KVSSessionUploadFetcher::ResponseHeaders headers;
        // Adds the header only for a non-empty value, which is how the last row tests a response
        // with no status header at all.
        if (!value.isEmpty()) {
            headers.append({"x-goog-upload-status", value});
        }
        QCOMPARE(KVSSessionUploadFetcher::uploadStatusFromResponseHeaders(headers), status);
    }

    // The status code is 0 before any request, 200 after the upload (taken from the last chunk's
    // answer), and a set value is the one read back afterwards.
    void aSetStatusIsTheOneTheUploadReports()
    {
        LoopbackResumableUploadServer server;
        auto fetcher = loopbackUpload(server, 1000);
        QCOMPARE(fetcher->statusCode(), 0);
        fetcher->setUploadData(uploadPattern(1000));
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QVERIFY(!outcome.error);
        QCOMPARE(fetcher->statusCode(), 200); // the final chunk's
        fetcher->setStatusCode(503);
        QCOMPARE(fetcher->statusCode(), 503);
    }

    // 655360 bytes in 262144-byte chunks: two full chunks, then 131072 bytes left, less than a
    // chunk, which go with the finalize.
    void anInMemoryUploadGoesInChunksUntilTheServerSaysFinal()
    {
        LoopbackResumableUploadServer server;
        // The shape of a 10 MiB upload in 4 MiB chunks, a sixteenth of the size.
        const QByteArray source = uploadPattern(655360);
        auto fetcher = loopbackUpload(server, 262144);
        fetcher->setUploadData(source);
        // The log counts the notifications the fetcher posts, so the test can check that the
        // upload location is announced exactly once.
        NotificationLog notifications(fetcher.get());
        qint64 lastTotal = 0;
        qint64 expectedTotal = 0;
        // The progress callback gets the running total and the expected total; the running total
        // must never go back, even between chunks.
        fetcher->setSendProgressBlock([&](qint64, qint64 total, qint64 expected) {
            QVERIFY(total >= lastTotal);
            lastTotal = total;
            expectedTotal = expected;
        });
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        // On failure the message shows the error's domain, to tell a network error from a protocol
        // one.
        QVERIFY2(!outcome.error, qPrintable(outcome.error ? outcome.error->domain : QString()));
        QCOMPARE(outcome.data, LoopbackResumableUploadServer::kFinalBody);
        QCOMPARE(server.log(), (QStringList{QStringLiteral("start"), QStringLiteral("upload@0+262144"),
                                            QStringLiteral("upload@262144+262144"),
                                            QStringLiteral("upload, finalize@524288+131072")}));
        QCOMPARE(sha256(server.upload().bytes), sha256(source));
        QCOMPARE(notifications.count(kKVSSessionFetcherUploadLocationObtainedNotification), 1);
        // The expected total reported to progress is the full body, not the size of one chunk.
        QCOMPARE(expectedTotal, source.size());
        QVERIFY(lastTotal > 0 && lastTotal <= source.size());
        QCOMPARE(fetcher->statusCode(), 200);

        // The first recorded request is the start: a POST that names the command, the body's
        // content type and its full length.
        const auto start = server.protocolRequests().first();
        QCOMPARE(start.method, QByteArray("POST"));
        QCOMPARE(start.header("X-Goog-Upload-Command"), QByteArray("start"));
        QCOMPARE(start.header("X-Goog-Upload-Content-Type"), QByteArray("audio/wav"));
        QCOMPARE(start.header("X-Goog-Upload-Content-Length"), QByteArray("655360"));
        // Only the suffix is checked, so the test holds for any user agent in front of it.
        QVERIFY(start.header("User-Agent").endsWith(" (KVSSUF/1)"));
        // The chunk requests are PUTs under the resumable protocol and carry the same user agent
        // as the start.
        const auto chunk = server.protocolRequests().at(1);
        QCOMPARE(chunk.method, QByteArray("PUT"));
        QCOMPARE(chunk.header("X-Goog-Upload-Protocol"), QByteArray("resumable"));
        QCOMPARE(chunk.header("User-Agent"), start.header("User-Agent"));
        QVERIFY(!fetcher->isFetching());
    }

    // A 5000-byte file with 2000-byte chunks goes as 2000 and then the last 3000; with 8000-byte
    // chunks it goes whole in one finalizing request.
    void aFileUploadIsSentFromTemporaryChunkFilesThatAreRemoved_data()
    {
        QTest::addColumn<qint64>("chunkSize");
        QTest::addColumn<QStringList>("log");
        QTest::newRow("in two chunks") << 2000LL
                                       << QStringList{QStringLiteral("start"), QStringLiteral("upload@0+2000"),
                                                      QStringLiteral("upload, finalize@2000+3000")};
        QTest::newRow("whole, from the file itself")
            << 8000LL << QStringList{QStringLiteral("start"), QStringLiteral("upload, finalize@0+5000")};
    }
    void aFileUploadIsSentFromTemporaryChunkFilesThatAreRemoved()
    {
        QFETCH(qint64, chunkSize);
        QFETCH(QStringList, log);
        // A directory of its own for the source file, removed when the test returns.
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("take.wav"));
        const QByteArray source = uploadPattern(5000);
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(source);
        file.close();
        LoopbackResumableUploadServer server;
        auto fetcher = loopbackUpload(server, chunkSize);
        // Only the path is given; the fetcher reads the file itself.
        fetcher->setUploadFileURL(path);
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QVERIFY(!outcome.error);
        QCOMPARE(server.log(), log);
        QCOMPARE(sha256(server.upload().bytes), sha256(source));
        // Both the start and the first chunk request carry the full length of 5000 in
        // X-Goog-Upload-Content-Length.
        QCOMPARE(server.protocolRequests().first().header("X-Goog-Upload-Content-Length"), QByteArray("5000"));
        QCOMPARE(server.protocolRequests().at(1).header("X-Goog-Upload-Content-Length"), QByteArray("5000"));
        // Any temporary chunk files made for the upload must be gone once it completes.
        QCOMPARE(leftoverChunkFiles(), QStringList());
    }

    // A provider with no declared length is asked for bytes at each offset. The first ask, at 0,
    // returns 1000 bytes and -1 for a length still unknown; the second, at 1000, returns nothing
    // plus the full length 1000, and since the offset now equals the length the fetcher ends with
    // an empty finalize.
    void aProviderWhoseLengthEqualsTheOffsetEndsWithAnEmptyFinalize()
    {
        LoopbackResumableUploadServer server;
        const QByteArray source = uploadPattern(1000);
        auto fetcher = loopbackUpload(server, 1000);
        QList<std::pair<qint64, qint64>> asked;
        fetcher->setUploadDataLength(
            KVSSessionUploadFetcher::kUploadLengthUnknown,
            [&](qint64 offset, qint64 length, KVSSessionUploadFetcher::DataProviderResponse respond) {
                asked.append({offset, length});
                // The provider reports the length only once the offset reaches the end of the
                // source; before that it passes -1.
                const bool end = offset >= source.size();
                // source.mid with an offset at the end returns empty bytes, which together with a
                // known length makes the empty finalize at 1000.
                respond(source.mid(offset, length), end ? source.size() : -1, std::nullopt);
            });
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QVERIFY(!outcome.error);
        // With the length unknown at start, the start request carries no content-length header.
        QVERIFY(!server.protocolRequests().first().hasHeader("X-Goog-Upload-Content-Length"));
        QCOMPARE(server.log(), (QStringList{QStringLiteral("start"), QStringLiteral("upload@0+1000"),
                                            QStringLiteral("finalize@1000+0")}));
        QCOMPARE(server.upload().bytes, source);
        // Exactly two asks: one for the first chunk and one that only learned the length.
        QCOMPARE(asked.size(), 2);
    }

    // A QBuffer stands in for a file handle; the fetcher reads from it at each chunk's offset, and
    // it must already be open for reading.
    void aFileHandleUploadIsReadAtEachOffset()
    {
        LoopbackResumableUploadServer server;
        const QByteArray source = uploadPattern(5000);
        auto handle = std::make_shared<QBuffer>();
        handle->setData(source);
        QVERIFY(handle->open(QIODevice::ReadOnly));
        auto fetcher = loopbackUpload(server, 2000);
        fetcher->setUploadFileHandle(handle);
        // The full length is known from the handle as soon as it is set, before any request.
        QCOMPARE(fetcher->fullUploadLength(), 5000);
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QVERIFY(!outcome.error);
        QCOMPARE(server.log(), (QStringList{QStringLiteral("start"), QStringLiteral("upload@0+2000"),
                                            QStringLiteral("upload, finalize@2000+3000")}));
        QCOMPARE(server.upload().bytes, source);
    }

    // Rows for a provider that returns no bytes: once with no error, once with its own error.
    void aProviderWithoutBytesEndsTheUpload_data()
    {
        QTest::addColumn<bool>("withError");
        QTest::newRow("no bytes and no error") << false;
        QTest::newRow("the provider's own error") << true;
    }
    void aProviderWithoutBytesEndsTheUpload()
    {
        QFETCH(bool, withError);
        LoopbackResumableUploadServer server;
        auto fetcher = loopbackUpload(server, 1000);
        // The provider's own error, used only by the row that passes it.
        const tavi::Error failure(QStringLiteral("test.provider"), 7);
        // The length is declared as 3000, so the fetcher expects bytes, yet the provider never
        // gives any.
        fetcher->setUploadDataLength(3000, [&](qint64, qint64, KVSSessionUploadFetcher::DataProviderResponse respond) {
            respond(std::nullopt, -1, withError ? std::optional(failure) : std::nullopt);
        });
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QVERIFY(outcome.error);
        // The provider's error reaches the completion unchanged; without one, the fetcher reports
        // code -2 with the description "chunkData is nil".
        if (withError) {
            QCOMPARE(outcome.error->domain, QStringLiteral("test.provider"));
        } else {
            QCOMPARE(outcome.error->code, -2);
            QCOMPARE(outcome.error->userInfo.value(QStringLiteral("description")).toString(),
                     QStringLiteral("chunkData is nil"));
        }
        // The upload ends before any chunk request is sent.
        QCOMPARE(server.count("upload"), 0);
    }

    // The first chunk passes and the second is answered 400 with an active status. The fetcher
    // then asks the server for its offset, learns 1000, and sends the second chunk again from
    // there.
    void aRejectedChunkIsRecoveredThroughAnOffsetQuery()
    {
        LoopbackResumableUploadServer server;
        const QByteArray source = uploadPattern(6000);
        server.scriptNext("upload", Fault::pass());
        server.scriptNext("upload", Fault::respond(400, "active"));
        auto fetcher = loopbackUpload(server, 1000);
        fetcher->setUploadData(source);
        NotificationLog notifications(fetcher.get());
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QVERIFY(!outcome.error);
        QCOMPARE(server.log().mid(0, 5), (QStringList{QStringLiteral("start"), QStringLiteral("upload@0+1000"),
                                                      QStringLiteral("upload@1000+1000"), QStringLiteral("query"),
                                                      QStringLiteral("upload@1000+1000")}));
        QCOMPARE(sha256(server.upload().bytes), sha256(source));
        // Recovery starts one backoff, announced once.
        QCOMPARE(notifications.count(kKVSSessionFetcherUploadInitialBackoffStartedNotification), 1);
        // After the upload recovers and completes, the next retry interval is back to 0.
        QCOMPARE(fetcher->nextUploadRetryInterval(), 0.0);
    }

    // The server keeps only 300 bytes of the first chunk and says so in its answer, so the next
    // chunk starts at 300 with no query in between.
    void aPartlyKeptChunkGoesOnFromTheServersOffset()
    {
        LoopbackResumableUploadServer server;
        const QByteArray source = uploadPattern(6000);
        server.scriptNext("upload", Fault::acceptOnly(300));
        auto fetcher = loopbackUpload(server, 1000);
        fetcher->setUploadData(source);
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QVERIFY(!outcome.error);
        QCOMPARE(server.log().mid(0, 3), (QStringList{QStringLiteral("start"), QStringLiteral("upload@0+1000"),
                                                      QStringLiteral("upload@300+1000")}));
        QCOMPARE(sha256(server.upload().bytes), sha256(source));
    }

    // Two dropped connections on the second chunk, with retry turned on, end in a query and the
    // chunk sent again from 1000.
    void aDroppedConnectionWithRetryOnIsRecovered()
    {
        LoopbackResumableUploadServer server;
        const QByteArray source = uploadPattern(6000);
        server.scriptNext("upload", Fault::pass());
        // The network layer itself sends an unanswered request again a few times first.
        server.scriptNext("upload", Fault::dropConnection());
        server.scriptNext("upload", Fault::dropConnection());
        auto fetcher = loopbackUpload(server, 1000);
        // Retry must be on for a dropped connection to be recovered; the interval caps the wait
        // between tries.
        fetcher->setRetryEnabled(true);
        fetcher->setMaxRetryInterval(30);
        fetcher->setUploadData(source);
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QVERIFY(!outcome.error);
        QCOMPARE(server.log().mid(0, 6),
                 (QStringList{QStringLiteral("start"), QStringLiteral("upload@0+1000"),
                              QStringLiteral("upload (dropped)"), QStringLiteral("upload (dropped)"),
                              QStringLiteral("query"), QStringLiteral("upload@1000+1000")}));
        QCOMPARE(sha256(server.upload().bytes), sha256(source));
    }

    // Each rejection is followed by a passing chunk, so four rejections yield four queries and the
    // upload still completes.
    void anUploadThatKeepsRecoveringNeverRunsOutOfRetries()
    {
        // Four failures, each after progress: without a reset the waits would
        // reach the maximum at the third one.
        LoopbackResumableUploadServer server;
        for (int i = 0; i < 4; ++i) {
            server.scriptNext("upload", Fault::respond(400, "active"));
            server.scriptNext("upload", Fault::pass());
        }
        const QByteArray source = uploadPattern(9000);
        auto fetcher = loopbackUpload(server, 1000);
        // Short waits keep the test quick; 0.04 is low enough that three waits without a reset
        // would reach it, as the comment above says.
        fetcher->setMinUploadRetryInterval(0.01);
        fetcher->setMaxUploadRetryInterval(0.04);
        fetcher->setUploadData(source);
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QVERIFY2(!outcome.error,
                 qPrintable(outcome.error ? outcome.error->userInfo.value(QStringLiteral("description")).toString()
                                          : QString()));
        QCOMPARE(server.count("query"), 4);
        QCOMPARE(sha256(server.upload().bytes), sha256(source));
    }

    // Five rejections in a row on a file upload: the fetcher gives up with "Retry Limit Reached"
    // and code -2 in its own domain, and it removes its chunk files on that path too.
    void failuresInARowEndWithRetryLimitReachedAndNoChunkFileLeft()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("take.wav"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(uploadPattern(6000));
        file.close();
        LoopbackResumableUploadServer server;
        // Enough rejections to use up the retries before any chunk gets through.
        for (int i = 0; i < 5; ++i) {
            server.scriptNext("upload", Fault::respond(400, "active"));
        }
        auto fetcher = loopbackUpload(server, 1000);
        fetcher->setMinUploadRetryInterval(0.01);
        fetcher->setMaxUploadRetryInterval(0.04);
        fetcher->setUploadFileURL(path);
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QVERIFY(outcome.error);
        QCOMPARE(outcome.error->domain, kKVSSessionFetcherErrorDomain);
        QCOMPARE(outcome.error->code, -2);
        QCOMPARE(outcome.error->userInfo.value(QStringLiteral("description")).toString(),
                 QStringLiteral("Retry Limit Reached"));
        QCOMPARE(server.count("upload"), 3); // waits of 0.01 and 0.02; the next would be the maximum
        // The location from the start answer is kept after the failure.
        QVERIFY(!fetcher->uploadLocationURL().isEmpty());
        // Even on failure the fetcher leaves no temporary chunk files.
        QCOMPARE(leftoverChunkFiles(), QStringList());
    }

    // Answers the fetcher cannot recover from. The status domain carries 404 and 400 as sent;
    // answers that break the protocol end with 501 instead.
    void unrecoverableAnswersEndTheUpload_data()
    {
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<QString>("domain");
        QTest::addColumn<qint64>("code");
        const QString status = kKVSSessionFetcherStatusDomain;
        // A 200 answer to the start that lacks its location header, so there is nowhere to send
        // chunks.
        Fault noLocation = Fault::respond(200, "active");
        noLocation.omitLocation = true;
        QTest::newRow("a start answer without a location") << QByteArray("start") << noLocation << status << 501LL;
        QTest::newRow("a start answered final")
            << QByteArray("start") << Fault::respond(200, "final") << status << 501LL;
        QTest::newRow("a chunk answered 404")
            << QByteArray("upload") << Fault::respond(404, "active") << status << 404LL;
        // Only a 400 with an active status is recovered through a query; a 400 answered final ends
        // the upload.
        QTest::newRow("a chunk answered 400 without an active status")
            << QByteArray("upload") << Fault::respond(400, "final") << status << 400LL;
        QTest::newRow("a chunk answered cancelled")
            << QByteArray("upload") << Fault::respond(200, "cancelled") << status << 501LL;
        // The third value is the size the server says it has received; 999999 is past the
        // 6000-byte body, -5 is negative and "12abc" is no number.
        QTest::newRow("a size received past the body")
            << QByteArray("upload") << Fault::respond(200, "active", "999999") << status << 501LL;
        QTest::newRow("a negative size received")
            << QByteArray("upload") << Fault::respond(200, "active", "-5") << status << 501LL;
        QTest::newRow("a size received that is no number")
            << QByteArray("upload") << Fault::respond(200, "active", "12abc") << status << 501LL;
        // A received size of 0 after a chunk means the server took nothing, which would only
        // repeat the same chunk.
        QTest::newRow("a chunk the server took without moving on")
            << QByteArray("upload") << Fault::respond(200, "active", "0") << status << 501LL;
    }
    void unrecoverableAnswersEndTheUpload()
    {
        QFETCH(QByteArray, command);
        QFETCH(Fault, fault);
        QFETCH(QString, domain);
        QFETCH(qint64, code);
        LoopbackResumableUploadServer server;
        // The fault is queued for the given command before the fetcher starts, so it answers the
        // first request of that command.
        server.scriptNext(command, fault);
        auto fetcher = loopbackUpload(server, 1000);
        fetcher->setUploadData(uploadPattern(6000));
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QVERIFY(outcome.error);
        QCOMPARE(outcome.error->domain, domain);
        QCOMPARE(outcome.error->code, code);
        // None of these answers leads to an offset query.
        QCOMPARE(server.count("query"), 0);
        // After the completion, the fetcher must finish its own work within two seconds and call
        // the handler no more than once.
        QVERIFY(fetcher->waitForCompletionWithTimeout(2));
        QCOMPARE(outcome.calls, 1);
    }

    // The offset a query answers with must be a number from 0 to the body's length; each row
    // breaks that for a 6000-byte body.
    void aBadOffsetFromAQueryEndsTheUpload_data()
    {
        QTest::addColumn<QByteArray>("size");
        QTest::newRow("negative") << QByteArray("-1");
        QTest::newRow("past the body") << QByteArray("6001");
        QTest::newRow("not a number") << QByteArray("lots");
    }
    void aBadOffsetFromAQueryEndsTheUpload()
    {
        QFETCH(QByteArray, size);
        LoopbackResumableUploadServer server;
        server.scriptNext("upload", Fault::respond(400, "active"));
        // The rejected first chunk leads to a query, whose answer carries the bad size.
        server.scriptNext("query", Fault::respond(200, "active", size));
        auto fetcher = loopbackUpload(server, 1000);
        fetcher->setUploadData(uploadPattern(6000));
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QVERIFY(outcome.error);
        QCOMPARE(outcome.error->code, 501);
        // Only the rejected first chunk went out; no chunk was sent from the bad offset.
        QCOMPARE(server.count("upload"), 1);
    }

    // The 500-byte body goes in one finalizing chunk. Answered active with all 500 bytes received,
    // the fetcher sends one empty finalize at 500; when that too is answered active it ends with
    // 501 rather than sending finalize after finalize.
    void aFinalizeAnsweredActiveEndsInsteadOfLooping()
    {
        LoopbackResumableUploadServer server;
        server.scriptNext("upload, finalize", Fault::respond(200, "active", "500"));
        server.scriptNext("finalize", Fault::respond(200, "active", "500"));
        auto fetcher = loopbackUpload(server, 1000);
        fetcher->setUploadData(uploadPattern(500));
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QVERIFY(outcome.error);
        QCOMPARE(outcome.error->code, 501);
        QCOMPARE(server.log(), (QStringList{QStringLiteral("start"), QStringLiteral("upload, finalize@0+500"),
                                            QStringLiteral("finalize@500+0")}));
    }

    // With a chunk size of 0 there is no chunk limit, so 7000 bytes go in one finalizing request.
    void aChunkSizeOfZeroSendsTheBodyInOneChunk()
    {
        LoopbackResumableUploadServer server;
        const QByteArray source = uploadPattern(7000);
        auto fetcher = loopbackUpload(server, 0);
        fetcher->setUploadData(source);
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QVERIFY(!outcome.error);
        QCOMPARE(server.log(), (QStringList{QStringLiteral("start"), QStringLiteral("upload, finalize@0+7000")}));
    }

    // The server is seeded with the first 2000 bytes of a 6000-byte upload and returns its
    // location. A fetcher built from that location has no start to send, so it first asks for the
    // offset and goes on from 2000.
    void aRestartedUploadBeginsWithAQuery()
    {
        LoopbackResumableUploadServer server;
        const QByteArray source = uploadPattern(6000);
        const QUrl location = server.openUpload(source.left(2000), source.size());
        auto fetcher =
            KVSSessionUploadFetcher::uploadFetcherWithLocation(location, QStringLiteral("audio/wav"), 1000, nullptr);
        fetcher->setAllowLocalhostRequest(true);
        fetcher->setUploadData(source);
        // Being built from a location is what makes the fetcher a restarted upload.
        QVERIFY(fetcher->isRestartedUpload());
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QVERIFY(!outcome.error);
        QCOMPARE(server.log().mid(0, 2), (QStringList{QStringLiteral("query"), QStringLiteral("upload@2000+1000")}));
        QCOMPARE(sha256(server.upload(location).bytes), sha256(source));
    }

    // A length of -1 leaves the file length unknown; the first non-negative value sets it, and a
    // later value does not replace it.
    void aKnownFileLengthIsNeverOverwritten()
    {
        auto fetcher = KVSSessionUploadFetcher::uploadFetcherWithLocation(QUrl(QStringLiteral("https://127.0.0.1/u")),
                                                                          QStringLiteral("audio/wav"), 1000, nullptr);
        QCOMPARE(fetcher->uploadFileLength(), -1);
        fetcher->setUploadFileLength(-1);
        QCOMPARE(fetcher->uploadFileLength(), -1);
        fetcher->setUploadFileLength(4000);
        fetcher->setUploadFileLength(9000);
        QCOMPARE(fetcher->uploadFileLength(), 4000);
    }

    // A wait set to 0 or below falls back: 600 seconds for the longest and 1 second for the
    // shortest.
    void theMaximumAndMinimumWaitsFallBackWhenNotPositive()
    {
        auto fetcher = KVSSessionUploadFetcher::uploadFetcherWithLocation(QUrl(QStringLiteral("https://127.0.0.1/u")),
                                                                          QStringLiteral("audio/wav"), 1000, nullptr);
        fetcher->setMaxUploadRetryInterval(0);
        fetcher->setMinUploadRetryInterval(-3);
        QCOMPARE(fetcher->maxUploadRetryInterval(), 600.0);
        QCOMPARE(fetcher->minUploadRetryInterval(), 1.0);
    }

    // Three files in the temporary directory: two with the chunk-file prefix and one without. Only
    // the prefixed file last modified two days before now counts as stale, so exactly one is
    // removed.
    void chunkFilesLeftByACrashAreRemovedOnlyWhenOld()
    {
        // The temporary directory is the scratch one set in initTestCase, so these files never
        // touch the system's own temporary directory.
        const QString old = QDir::temp().filePath(kKVSSessionUploadTemporaryFilePrefix + QStringLiteral("old"));
        const QString fresh = QDir::temp().filePath(kKVSSessionUploadTemporaryFilePrefix + QStringLiteral("fresh"));
        const QString other = QDir::temp().filePath(QStringLiteral("unrelated.bin"));
        for (const QString &path : {old, fresh, other}) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        const QDateTime now = QDateTime::currentDateTimeUtc();
        {
            QFile file(old);
            // QFileDevice::setFileTime needs an open file, so the file is opened again just to
            // backdate its modification time.
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.setFileTime(now.addDays(-2), QFileDevice::FileModificationTime));
        }
        QFile::setPermissions(other, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        QCOMPARE(KVSSessionUploadFetcher::removeStaleChunkFiles(now), 1);
        QVERIFY(!QFile::exists(old));
        QVERIFY(QFile::exists(fresh));
        QVERIFY(QFile::exists(other));
        // The files that remain are removed by hand so they cannot reach later tests that share
        // this directory.
        QFile::remove(fresh);
        QFile::remove(other);
    }

    // A fetcher made with a service keeps that service and inherits its localhost setting, so only
    // the service allows loopback here.
    void anUploadMadeByAServiceStartsThroughIt()
    {
        LoopbackResumableUploadServer server;
        auto service = KVSSessionFetcherService::create();
        service->setAllowLocalhostRequest(true);
        const QByteArray source = uploadPattern(3000);
        auto fetcher = KVSSessionUploadFetcher::uploadFetcherWithRequest(UrlRequest(server.startUrl()),
                                                                         QStringLiteral("audio/wav"), 1000, service);
        QCOMPARE(fetcher->service(), service);
        QVERIFY(fetcher->allowLocalhostRequest());
        fetcher->setUploadData(source);
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QVERIFY(!outcome.error);
        QCOMPARE(server.upload().bytes, source);
        // Once the upload is done, the service must have no fetcher still running.
        QVERIFY(service->waitForCompletionOfAllFetchersWithTimeout(2));
    }

    // Rows of a body source, a chunk size, whether the first chunk is rejected, and the log
    // expected. 6000 bytes in 1000-byte chunks go as three full chunks, then the last 3000 with
    // the finalize.
    void anUploadWhoseCallbacksRunOnAPoolStillRunsOnTheMainThread_data()
    {
        QTest::addColumn<UploadBody>("body");
        QTest::addColumn<qint64>("chunkSize");
        QTest::addColumn<bool>("rejectAChunk");
        QTest::addColumn<QStringList>("log");
        const QStringList afterTheFirst{QStringLiteral("upload@1000+1000"), QStringLiteral("upload@2000+1000"),
                                        QStringLiteral("upload, finalize@3000+3000")};
        QTest::newRow("bytes in memory, chunk by chunk")
            << UploadBody::Data << 1000LL << false
            << QStringList{QStringLiteral("start"), QStringLiteral("upload@0+1000")} + afterTheFirst;
        QTest::newRow("a whole file sent from itself")
            << UploadBody::File << 8000LL << false
            << QStringList{QStringLiteral("start"), QStringLiteral("upload, finalize@0+6000")};
        // A 400 active answer on the first chunk adds a query and the first chunk again before the
        // same remaining chunks.
        QTest::newRow("a rejected chunk, an offset query and a wait")
            << UploadBody::Data << 1000LL << true
            << QStringList{QStringLiteral("start"), QStringLiteral("upload@0+1000"), QStringLiteral("query"),
                           QStringLiteral("upload@0+1000")} +
                   afterTheFirst;
    }
    void anUploadWhoseCallbacksRunOnAPoolStillRunsOnTheMainThread()
    {
        QFETCH(UploadBody, body);
        QFETCH(qint64, chunkSize);
        QFETCH(bool, rejectAChunk);
        QFETCH(QStringList, log);
        LoopbackResumableUploadServer server;
        if (rejectAChunk) {
            server.scriptNext("upload", Fault::respond(400, "active"));
        }
        const QByteArray source = uploadPattern(6000);
        QThreadPool pool;
        auto service = KVSSessionFetcherService::create();
        service->setAllowLocalhostRequest(true);
        // The service delivers callbacks on this pool rather than the main thread; the completion
        // below therefore runs on a pool thread.
        service->setConcurrentCallbackQueue(&pool);
        auto fetcher = KVSSessionUploadFetcher::uploadFetcherWithRequest(
            UrlRequest(server.startUrl()), QStringLiteral("audio/wav"), chunkSize, service);
        fetcher->setMinUploadRetryInterval(0.01);
        fetcher->setMaxUploadRetryInterval(0.5);
        QTemporaryDir dir;
        switch (body) {
        case UploadBody::File: {
            const QString path = dir.filePath(QStringLiteral("take.wav"));
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(source);
            file.close();
            fetcher->setUploadFileURL(path);
            break;
        }
        case UploadBody::Data: fetcher->setUploadData(source); break;
        }
        // Callbacks run on pool threads, so counters they touch are atomic.
        std::atomic<int> progressOnMain = 0;
        std::atomic<qint64> lastTotal = 0;
        fetcher->setSendProgressBlock([&](qint64, qint64 total, qint64) {
            progressOnMain += QThread::currentThread() == qApp->thread() ? 1 : 0;
            lastTotal = total;
        });
        std::atomic<int> calls = 0;
        std::atomic<bool> completedOnMain = false;
        // The data and error are written on a pool thread and read on the test thread, so both
        // sides take this lock.
        std::mutex lock;
        KVSSessionFetcher::Data data;
        KVSSessionFetcher::OptionalError error;
        fetcher->beginFetchWithCompletionHandler([&](KVSSessionFetcher::Data d, KVSSessionFetcher::OptionalError e) {
            {
                std::lock_guard guard(lock);
                data = std::move(d);
                error = std::move(e);
            }
            completedOnMain = QThread::currentThread() == qApp->thread();
            ++calls;
        });
        // The handler has run before the fetcher is waited on; waiting for completion alone would
        // not show that the handler was called.
        QVERIFY(tavi::testing::waitUntil([&] { return calls.load() > 0; }));
        QVERIFY(fetcher->waitForCompletionWithTimeout(5));
        // The lock is held through the checks that read data and error.
        std::lock_guard guard(lock);
        QVERIFY2(!error, qPrintable(error ? error->domain : QString()));
        QCOMPARE(data, LoopbackResumableUploadServer::kFinalBody);
        QCOMPARE(server.log(), log);
        QCOMPARE(sha256(server.upload().bytes), sha256(source));
        QCOMPARE(calls.load(), 1);
        QVERIFY(!completedOnMain); // the caller's queue, as asked
        // No progress callback ran on the main thread.
        QCOMPARE(progressOnMain.load(), 0);
        QVERIFY(lastTotal.load() > 0);
        QVERIFY(service->waitForCompletionOfAllFetchersWithTimeout(2));
        // Let go of on the main thread, whoever held it last.
        const std::weak_ptr<KVSSessionUploadFetcher> weak = fetcher;
        fetcher.reset();
        QVERIFY(tavi::testing::waitUntil([&] { return weak.expired(); }));
    }

    // A test block answers in place of the network: it returns a 200 with "simulated" as the body,
    // and the upload ends with that body without one request reaching the server.
    void aTestBlockAnswersTheStartAndEndsTheUpload()
    {
        LoopbackResumableUploadServer server;
        auto fetcher = loopbackUpload(server, 1000);
        fetcher->setUploadData(uploadPattern(3000));
        fetcher->setTestBlock([](KVSSessionFetcher &f, KVSSessionFetcher::TestResponse respond) {
            UrlResponse response;
            response.url = f.request()->url;
            response.isHttp = true;
            response.statusCode = 200;
            respond(response, QByteArray("simulated"), std::nullopt);
        });
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QVERIFY(!outcome.error);
        QCOMPARE(outcome.data, QByteArray("simulated"));
        QCOMPARE(server.server().requestCount(), 0);
    }

    // Rows for the three ways an upload can start; in each the caller lets go of the fetcher right
    // after the begin.
    void anUploadItsCallerLetGoOfStillCompletes_data()
    {
        QTest::addColumn<UploadStart>("start");
        QTest::newRow("an in-memory upload") << UploadStart::Data;
        QTest::newRow("a file upload, whose chunks are read on a worker") << UploadStart::File;
        QTest::newRow("an upload restarted at its location") << UploadStart::AtLocation;
    }
    void anUploadItsCallerLetGoOfStillCompletes()
    {
        QFETCH(UploadStart, start);
        LoopbackResumableUploadServer server;
        const QByteArray bytes = uploadPattern(3500);
        std::shared_ptr<KVSSessionUploadFetcher> fetcher;
        QUrl location;
        switch (start) {
        case UploadStart::Data:
            fetcher = loopbackUpload(server, 1000);
            fetcher->setUploadData(bytes);
            break;
        case UploadStart::File: {
            fetcher = loopbackUpload(server, 1000);
            // The file sits in the scratch directory from initTestCase, so chunk files and the
            // source share one place.
            const QString path = m_temp.filePath(QStringLiteral("let-go.wav"));
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(bytes), bytes.size());
            file.close();
            fetcher->setUploadFileURL(path);
            break;
        }
        case UploadStart::AtLocation:
            location = server.openUpload(bytes.left(1000), bytes.size());
            fetcher = KVSSessionUploadFetcher::uploadFetcherWithLocation(location, QStringLiteral("audio/wav"), 1000,
                                                                         nullptr);
            fetcher->setAllowLocalhostRequest(true);
            fetcher->setUploadData(bytes);
            break;
        }
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        const std::weak_ptr<KVSSessionUploadFetcher> weak = fetcher;
        // Drops the only reference the test holds; the upload must still run to the end.
        fetcher.reset();

        QVERIFY(outcome.wait());
        QVERIFY2(!outcome.error, qPrintable(outcome.error ? outcome.error->domain : QString()));
        QCOMPARE(outcome.data, LoopbackResumableUploadServer::kFinalBody);
        // A restarted upload lives at its own location on the server, so it is looked up by that
        // location.
        const auto uploaded = location.isEmpty() ? server.upload() : server.upload(location);
        QCOMPARE(uploaded.status, QByteArray("final"));
        QCOMPARE(sha256(uploaded.bytes), sha256(bytes));
        // Once it has finished, nothing keeps it any longer.
        QVERIFY(tavi::testing::waitUntil([&] { return weak.expired(); }));
        QCOMPARE(leftoverChunkFiles(), QStringList());
    }

    // Rows of which command the server holds, whether the upload is paused during the second
    // begin, and whether the first begin gave a completion.
    void aSecondBeginIsRefusedWithoutDisturbingTheUpload_data()
    {
        QTest::addColumn<QByteArray>("heldCommand");
        QTest::addColumn<bool>("paused");
        QTest::addColumn<bool>("firstWantsToHear"); // the first begin came with a completion
        QTest::newRow("while the start request runs") << QByteArray("start") << false << true;
        QTest::newRow("while a chunk is in flight") << QByteArray("upload") << false << true;
        QTest::newRow("while the upload is paused") << QByteArray("upload") << true << true;
        QTest::newRow("while paused after a begin without a completion") << QByteArray("upload") << true << false;
    }
    void aSecondBeginIsRefusedWithoutDisturbingTheUpload()
    {
        QFETCH(QByteArray, heldCommand);
        QFETCH(bool, paused);
        QFETCH(bool, firstWantsToHear);
        LoopbackResumableUploadServer server;
        // The server holds the first request of this command without answering, so the second
        // begin arrives while the upload is mid-flight.
        server.scriptNext(heldCommand, Fault::hold());
        const QByteArray source = uploadPattern(3500);
        auto fetcher = loopbackUpload(server, 1000);
        fetcher->setUploadData(source);
        Outcome first;
        fetcher->beginFetchWithCompletionHandler(firstWantsToHear ? first.handler() : nullptr);
        // Waits until the request is held, so the second begin cannot arrive before the upload is
        // under way.
        QVERIFY(tavi::testing::waitUntil([&] { return server.heldCount() == 1; }));
        if (paused) {
            fetcher->pauseFetching();
        }

        Outcome second;
        fetcher->beginFetchWithCompletionHandler(second.handler());
        // The second begin is refused with an error while the first handler has not yet been
        // called.
        QVERIFY(isRefusedBegin(second));
        QCOMPARE(first.calls, 0);

        // A paused upload goes on when resumed; otherwise the held request is let go so the server
        // answers it.
        if (paused) {
            fetcher->resumeFetching();
        } else {
            QVERIFY(server.releaseHeld());
        }
        if (firstWantsToHear) {
            QVERIFY(first.wait());
            QVERIFY2(!first.error, qPrintable(first.error ? first.error->domain : QString()));
            QCOMPARE(first.data, LoopbackResumableUploadServer::kFinalBody);
        } else {
            // With no handler to wait on, completion is seen in the server's status for the
            // upload.
            QVERIFY(tavi::testing::waitUntil([&] { return server.upload().status == "final"; }));
        }
        QVERIFY(fetcher->waitForCompletionWithTimeout(5));
        QCOMPARE(sha256(server.upload().bytes), sha256(source));
        // One start: the refused begin sent no start of its own.
        QCOMPARE(server.count("start"), 1);
        QCOMPARE(second.calls, 1);
    }

    // Once an upload has ended, whether it finished or its start was refused, another begin is
    // refused and reported.
    void anUploadThatHasEndedRefusesAnotherBeginAndSaysSo_data()
    {
        QTest::addColumn<bool>("refusedByTheServer"); // the start request failed
        QTest::newRow("after the upload finished") << false;
        QTest::newRow("after the server refused its start") << true;
    }
    void anUploadThatHasEndedRefusesAnotherBeginAndSaysSo()
    {
        QFETCH(bool, refusedByTheServer);
        LoopbackResumableUploadServer server;
        if (refusedByTheServer) {
            // A 403 to the start ends the upload before any chunk.
            server.scriptNext("start", Fault::respond(403, "final"));
        }
        auto fetcher = loopbackUpload(server, 1000);
        fetcher->setUploadData(uploadPattern(2500));
        Outcome first;
        fetcher->beginFetchWithCompletionHandler(first.handler());
        QVERIFY(first.wait());
        QCOMPARE(bool(first.error), refusedByTheServer);
        QVERIFY(fetcher->waitForCompletionWithTimeout(5));
        // The request count is taken after the first upload has fully ended, so only requests from
        // the second begin could change it.
        const int requestsBefore = server.server().requestCount();

        Outcome second;
        fetcher->beginFetchWithCompletionHandler(second.handler());
        QVERIFY(isRefusedBegin(second));
        QVERIFY(fetcher->waitForCompletionWithTimeout(5));
        QCOMPARE(server.server().requestCount(), requestsBefore); // nothing went out for the second caller
        QCOMPARE(first.calls, 1);
        QCOMPARE(second.calls, 1);
    }

    // A held chunk lets the test look at the chunk fetcher while it is in flight; it must carry
    // the upload's session user info and, in its session identifier metadata, the same entry plus
    // the chunk key set to true.
    void chunkAndQueryFetchersCarryTheUploadsSessionUserInfo()
    {
        LoopbackResumableUploadServer server;
        server.scriptNext("upload", Fault::hold());
        const QString path = m_temp.filePath(QStringLiteral("user-info.wav"));
        const QByteArray source = uploadPattern(3500);
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(source), source.size());
        }
        auto fetcher = loopbackUpload(server, 1000);
        fetcher->setUploadFileURL(path);
        const QVariantMap userInfo{{QStringLiteral("take"), QStringLiteral("t1")}};
        fetcher->setSessionUserInfo(userInfo);
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(tavi::testing::waitUntil([&] { return server.heldCount() == 1; }));

        const auto chunk = fetcher->chunkFetcher();
        QVERIFY(chunk);
        QCOMPARE(chunk->sessionUserInfo(), userInfo);
        // The identifier a later run rebuilds the upload from names it too.
        const auto metadata = chunk->sessionIdentifierMetadata();
        QVERIFY(metadata);
        QCOMPARE(metadata->value(QStringLiteral("take")), QVariant(QStringLiteral("t1")));
        QVERIFY(metadata->value(kKVSSessionUploadChunkKey).toBool());

        // Pausing and resuming replaces the held chunk with another fetcher, which must carry the
        // same session user info.
        fetcher->pauseFetching();
        fetcher->resumeFetching();
        const auto query = fetcher->fetcherInFlight();
        QVERIFY(query);
        QCOMPARE(query->sessionUserInfo(), userInfo);
        QVERIFY(outcome.wait());
        QVERIFY(!outcome.error);
        QCOMPARE(sha256(server.upload().bytes), sha256(source));
    }

    // A fetcher restarted at a location through a service takes the service's callback queue,
    // cookies, properties, retry and security settings, checked against a plain fetcher from the
    // same service.
    void anUploadRestartedThroughAServiceTakesAllItsDefaults()
    {
        LoopbackResumableUploadServer server;
        const QByteArray source = uploadPattern(3000);
        const QUrl location = server.openUpload(source.left(1000), source.size());
        auto service = KVSSessionFetcherService::create();
        QObject callbackQueue;
        service->setCallbackQueue(&callbackQueue);
        service->setAllowLocalhostRequest(true);
        service->setAllowedInsecureSchemes({QStringLiteral("http")});
        service->setRetryEnabled(true);
        service->setMaxRetryInterval(30);
        service->setMinRetryInterval(2);
        service->setCookieStorage(std::make_shared<KVSSessionCookieStorage>());
        service->setProperties({{QStringLiteral("from"), QStringLiteral("service")}});
        service->setUserAgent(QStringLiteral("Takes/1.0"));

        auto fetcher =
            KVSSessionUploadFetcher::uploadFetcherWithLocation(location, QStringLiteral("audio/wav"), 1000, service);
        // A plain fetcher from the same service gives the values the service hands out, so the
        // upload fetcher is compared with it rather than with fixed numbers.
        const auto plain = service->fetcherWithURL(location);
        QCOMPARE(fetcher->service(), service);
        QCOMPARE(fetcher->callbackQueue(), &callbackQueue);
        QCOMPARE(fetcher->allowLocalhostRequest(), plain->allowLocalhostRequest());
        QCOMPARE(fetcher->allowedInsecureSchemes(), plain->allowedInsecureSchemes());
        QCOMPARE(fetcher->isRetryEnabled(), true);
        QCOMPARE(fetcher->maxRetryInterval(), plain->maxRetryInterval());
        QCOMPARE(fetcher->minRetryInterval(), plain->minRetryInterval());
        QCOMPARE(fetcher->cookieStorage(), service->cookieStorage());
        QCOMPARE(fetcher->properties(), service->properties());
        QCOMPARE(fetcher->userAgentProvider(), plain->userAgentProvider());
        QVERIFY(fetcher->userAgentProvider());
        // Still an upload restarted at its location, with no request of its own.
        QVERIFY(fetcher->isRestartedUpload());
        // A restarted upload keeps no request of its own, only the location it was given.
        QVERIFY(!fetcher->request());
        QCOMPARE(fetcher->uploadLocationURL(), location);

        fetcher->setUploadData(source);
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QVERIFY(!outcome.error);
        QCOMPARE(sha256(server.upload(location).bytes), sha256(source));
    }
};

// Runs the tests with a QCoreApplication and no GUI; its event loop delivers the network replies,
// and qApp->thread() above is its main thread.
QTEST_GUILESS_MAIN(TestUploadFetcher)
#include "tst_upload_fetcher.moc"
