/*
 * Tests that a chunked resumable upload cut off mid-chunk can be rebuilt and finished by a later
 * run. The two end-to-end tests script a loopback server to accept the first chunk and stall the
 * second, flush the settings file and copy it aside as a crash would leave it, then drop the
 * upload. A second run then reads that copy through either the listing call or the launch
 * reconnection entry point. The remaining tests feed hand-built chunk metadata to the rebuild
 * factory to check what it accepts and what permissions it grants. Each test points the fetcher
 * settings at its own scratch file, so runs never see each other's persisted identifiers.
 */
#include "UploadTestSupport.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace tavi::net;
using tavi::testing::LoopbackResumableUploadServer;
using tavi::testing::waitUntil;
using Fault = tavi::testing::LoopbackResumableUploadServer::Fault;

namespace {

// Returns the path even when the file could not be opened, so a write failure shows up later as an
// upload failure rather than here.
QString writeFile(const QTemporaryDir &dir, const QByteArray &bytes)
{
    const QString path = dir.filePath(QStringLiteral("take.wav"));
    QFile file(path);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(bytes);
    }
    return path;
}

// Metadata as a chunk fetcher would record it: a 6000-byte file sent in 1000-byte chunks with 2000
// bytes already confirmed, so a rebuilt upload resumes at the third chunk.
QVariantMap chunkMetadata(const QString &path)
{
    return {{kKVSSessionUploadChunkKey, true},
            {kKVSSessionUploadFileURLKey, QUrl::fromLocalFile(path).toString()},
            {kKVSSessionUploadFileLengthKey, 6000},
            {kKVSSessionUploadLocationURLKey, QStringLiteral("https://127.0.0.1:9/upload/s/1")},
            {kKVSSessionUploadChunkSizeKey, 1000},
            {kKVSSessionUploadOffsetKey, 2000}};
}

// The identifier a chunk fetcher of an earlier run would have left behind.
QString leftIdentifier(const QVariantMap &metadata)
{
    // The identifier is made by a fetcher's own createSessionIdentifierWithMetadata, so it carries
    // the metadata in whatever form the rebuild code reads back.
    auto earlier = KVSSessionFetcher::fetcherWithURL(QUrl(QStringLiteral("https://127.0.0.1/upload/s/1")));
    return earlier->createSessionIdentifierWithMetadata(metadata);
}

} // namespace

class TestUploadReconnection : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

private Q_SLOTS:
    // Runs before every test function; the 50 ms background-session wait keeps the restore and
    // reconnect steps from stalling the suite.
    void init() { KVSSessionFetcher::setBackgroundSessionTaskWait(std::chrono::milliseconds(50)); }

    void anInterruptedFileUploadResumesAfterARestart()
    {
        QTemporaryDir dir;
        const QByteArray source = uploadPattern(6000);
        const QString path = writeFile(dir, source);
        LoopbackResumableUploadServer server;
        // The first upload request (bytes 0 to 999) is accepted and the second is held without an
        // answer, so a chunk is in flight when the first run ends.
        server.scriptNext("upload", Fault::pass());
        server.scriptNext("upload", Fault::stall());

        // First run: the second chunk is under way when the process ends.
        const QString firstRunDefaults = dir.filePath(QStringLiteral("first.conf"));
        const QString secondRunDefaults = dir.filePath(QStringLiteral("second.conf"));
        auto firstRun = useScratchFetcherDefaults(firstRunDefaults);
        // With a chunk size of 1000 the 6000-byte file goes out in six chunks.
        auto upload = loopbackUpload(server, 1000);
        upload->setUploadFileURL(path);
        Outcome firstOutcome;
        upload->beginFetchWithCompletionHandler(firstOutcome.handler());
        // Waiting for the stalled request guarantees the second chunk fetcher exists and has
        // registered its background session before the test inspects it.
        QVERIFY(waitUntil([&] { return server.log().contains(QStringLiteral("upload (stalled)")); }));
        const QUrl location = upload->uploadLocationURL();
        const QString identifier = upload->chunkFetcher()->sessionIdentifier();
        QVERIFY(upload->chunkFetcher()->usingBackgroundSession());
        // While a background chunk runs, the persisted list holds exactly that chunk's identifier;
        // this is the entry the second run restores from.
        QCOMPARE(firstRun->stringListValue(kKVSSessionFetcherPersistedDestinationKey), QStringList{identifier});
        QVERIFY(firstRun->sync());
        // The copy is taken before pausing and releasing the upload, because those steps may
        // rewrite the first run's settings; the second run only ever reads the copy.
        QVERIFY(QFile::copy(firstRunDefaults, secondRunDefaults)); // what a crash leaves on disk
        // A weak pointer lets the test confirm the chunk fetcher is really destroyed, so nothing
        // from the first run is still alive when the second run starts.
        std::weak_ptr<KVSSessionFetcher> firstChunk = upload->chunkFetcher();
        upload->pauseFetching();
        upload.reset();
        QVERIFY(waitUntil([&] { return firstChunk.expired(); }));
        // Only the first chunk reached the server; the stalled second chunk stored nothing.
        QCOMPARE(server.upload().bytes.size(), 1000);

        // Second run: only the settings file is left.
        auto secondRun = useScratchFetcherDefaults(secondRunDefaults);
        // Rebuilds uploads from the persisted identifiers in the second run's settings; exactly
        // one was left behind.
        const auto uploads = KVSSessionUploadFetcher::uploadFetchersForBackgroundSessions();
        QCOMPARE(uploads.size(), 1);
        const auto restored = uploads.first();
        QCOMPARE(restored->uploadFileURL(), path);
        QCOMPARE(restored->uploadLocationURL(), location);
        QCOMPARE(restored->uploadFileLength(), 6000);
        // The MIME type is never set in this test, yet the restored upload must report audio/wav.
        QCOMPARE(restored->uploadMIMEType(), QStringLiteral("audio/wav"));
        QCOMPARE(restored->allowedInsecureSchemes(), QStringList());
        QVERIFY(restored->useBackgroundSession());
        QCOMPARE(restored->chunkFetcher()->sessionIdentifier(), identifier);
        // The restored chunk fetcher must point back at the restored upload, or its progress and
        // completion would not reach it.
        QCOMPARE(parentUploadFetcher(*restored->chunkFetcher()), restored);
        // A short retry interval lets the restored upload retry the stalled chunk promptly instead
        // of waiting out the default.
        restored->setMinUploadRetryInterval(0.01);
        Outcome outcome;
        // The restored upload is already under way, so attaching a handler is enough; calling
        // begin again is not part of the resume path.
        restored->setCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QVERIFY2(!outcome.error, qPrintable(outcome.error ? outcome.error->domain : QString()));
        QCOMPARE(outcome.data, LoopbackResumableUploadServer::kFinalBody);
        const QStringList log = server.log();
        // The resumed upload first asks the server for its offset; a position above zero means the
        // query came after the first run's log entries.
        const qsizetype resumed = log.indexOf(QStringLiteral("query"));
        QVERIFY(resumed > 0);
        // The next upload starts at 1000 and sends 1000 bytes, i.e. it resends only the chunk the
        // server never confirmed instead of starting over at 0.
        QCOMPARE(log.at(resumed + 1), QStringLiteral("upload@1000+1000"));
        // Equal hashes show all 6000 bytes arrived in order with no gap or duplicate.
        QCOMPARE(sha256(server.upload().bytes), sha256(source));
        // Finishing removes the persisted identifier, so a third run would find nothing to
        // restore.
        QVERIFY(!secondRun->contains(kKVSSessionFetcherPersistedDestinationKey));
        // The first run's handler belonged to the paused, released upload and must never fire.
        QCOMPARE(firstOutcome.calls, 0);
        QCOMPARE(leftoverChunkFiles(), QStringList());
    }

    void theLaunchReconnectionResumesAnInterruptedUploadOnItsOwn()
    {
        QTemporaryDir dir;
        const QByteArray source = uploadPattern(6000);
        const QString path = writeFile(dir, source);
        LoopbackResumableUploadServer server;
        server.scriptNext("upload", Fault::pass());
        server.scriptNext("upload", Fault::stall());
        // Holding the first chunk of the next run keeps it alive long enough for the test to find
        // it through the settings and inspect its user info.
        server.scriptNext("upload", Fault::hold()); // the first chunk of the next run

        const QString firstRunDefaults = dir.filePath(QStringLiteral("first.conf"));
        const QString secondRunDefaults = dir.filePath(QStringLiteral("second.conf"));
        auto firstRun = useScratchFetcherDefaults(firstRunDefaults);
        auto upload = loopbackUpload(server, 1000);
        upload->setUploadFileURL(path);
        const QVariantMap userInfo{{QStringLiteral("take"), QStringLiteral("t7")}};
        // The user info is stored with the chunk's metadata and must come back on both the rebuilt
        // chunk and its upload.
        upload->setSessionUserInfo(userInfo);
        Outcome firstOutcome;
        upload->beginFetchWithCompletionHandler(firstOutcome.handler());
        QVERIFY(waitUntil([&] { return server.log().contains(QStringLiteral("upload (stalled)")); }));
        const QString identifier = upload->chunkFetcher()->sessionIdentifier();
        QVERIFY(firstRun->sync());
        QVERIFY(QFile::copy(firstRunDefaults, secondRunDefaults));
        std::weak_ptr<KVSSessionFetcher> firstChunk = upload->chunkFetcher();
        upload->pauseFetching();
        upload.reset();
        QVERIFY(waitUntil([&] { return firstChunk.expired(); }));

        // Next launch: the app only calls the launch entry point and holds nothing.
        auto secondRun = useScratchFetcherDefaults(secondRunDefaults);
        // The caller keeps no reference to what this call creates, so the resumed upload has to
        // keep itself alive until it finishes.
        KVSSessionUploadFetcher::reconnectFetchersForBackgroundSessionsOnAppLaunch();
        QVERIFY(waitUntil([&] { return server.heldCount() == 1; }));
        // The chunk that goes on is a background fetch of its own, remembered with
        // the caller's metadata.
        const QStringList persisted =
            secondRun->stringListValue(kKVSSessionFetcherPersistedDestinationKey).value_or(QStringList());
        QCOMPARE(persisted.size(), 1);
        // The resumed chunk runs under a new identifier, which replaces the first run's one in the
        // persisted list rather than joining it.
        QVERIFY(persisted.first() != identifier);
        std::weak_ptr<KVSSessionUploadFetcher> resumedUpload;
        {
            const auto resumedChunk = KVSSessionFetcher::fetcherWithSessionIdentifier(persisted.first());
            QVERIFY(resumedChunk);
            QCOMPARE(resumedChunk->sessionUserInfo(), userInfo);
            const auto resumed = parentUploadFetcher(*resumedChunk);
            QVERIFY(resumed);
            QCOMPARE(resumed->sessionUserInfo().value(QStringLiteral("take")), QVariant(QStringLiteral("t7")));
            resumedUpload = resumed;
        }

        // Releasing the held request lets the remaining chunks go out and the upload finish.
        QVERIFY(server.releaseHeld());
        // It lives until it has finished, and not longer.
        QVERIFY(waitUntil([&] { return resumedUpload.expired(); }));
        // The server records a final status only once the last chunk has been finalized.
        QCOMPARE(server.upload().status, QByteArray("final"));
        QCOMPARE(sha256(server.upload().bytes), sha256(source));
        const QStringList log = server.log();
        const qsizetype query = log.indexOf(QStringLiteral("query"));
        QVERIFY(query > 0);
        QCOMPARE(log.at(query + 1), QStringLiteral("upload@1000+1000"));
        QVERIFY(!secondRun->contains(kKVSSessionFetcherPersistedDestinationKey));
        QCOMPARE(leftoverChunkFiles(), QStringList());
        QCOMPARE(firstOutcome.calls, 0);
    }

    // An empty change keeps the metadata complete; the other rows drop a required key or set an
    // offset one past the length.
    void uploadsAreRebuiltOnlyFromCompleteMetadata_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("rebuilt");
        QTest::newRow("complete metadata") << QString() << true;
        QTest::newRow("without the length") << kKVSSessionUploadFileLengthKey << false;
        QTest::newRow("without the file") << kKVSSessionUploadFileURLKey << false;
        QTest::newRow("with an offset past the length") << kKVSSessionUploadOffsetKey << false;
    }
    void uploadsAreRebuiltOnlyFromCompleteMetadata()
    {
        QFETCH(QString, change);
        QFETCH(bool, rebuilt);
        QVariantMap metadata = chunkMetadata(m_dir.filePath(QStringLiteral("take.wav")));
        // 6001 against a recorded length of 6000 makes the offset impossible, which must be
        // refused just like missing keys.
        if (change == kKVSSessionUploadOffsetKey) {
            metadata.insert(change, 6001);
        } else if (!change.isEmpty()) {
            metadata.remove(change);
        }
        // The factory returns a null pointer for metadata it cannot use, so the boolean conversion
        // gives the expected row value.
        const auto upload = KVSSessionUploadFetcher::uploadFetcherForSessionIdentifierMetadata(metadata);
        QCOMPARE(bool(upload), rebuilt);
        if (upload) {
            // Offset and chunk size come straight from the metadata, and a rebuilt upload reports
            // itself as restarted.
            QCOMPARE(upload->currentOffset(), 2000);
            QCOMPARE(upload->chunkSize(), 1000);
            QVERIFY(upload->allowsCellularAccess());
            QVERIFY(upload->isRestartedUpload());
        }
    }

    void aRebuiltUploadIsNeverAllowedMoreThanTheOriginal()
    {
        QVariantMap metadata = chunkMetadata(m_dir.filePath(QStringLiteral("take.wav")));
        // A recorded chunk size of 0 is read as the unlimited chunk size rather than as a
        // zero-byte chunk.
        metadata.insert(kKVSSessionUploadChunkSizeKey, 0);
        auto upload = KVSSessionUploadFetcher::uploadFetcherForSessionIdentifierMetadata(metadata);
        QVERIFY(upload);
        // Without recorded permission keys the rebuilt upload allows no insecure scheme and no
        // localhost requests, even though its location is on the loopback address.
        QCOMPARE(upload->allowedInsecureSchemes(), QStringList());
        QVERIFY(!upload->allowLocalhostRequest());
        QCOMPARE(upload->chunkSize(), KVSSessionUploadFetcher::kUnlimitedChunkSize);

        // Only permissions recorded in the metadata are granted, and exactly as recorded.
        metadata.insert(kKVSSessionUploadInsecureSchemesKey, QStringList{QStringLiteral("http")});
        metadata.insert(kKVSSessionUploadAllowLocalhostKey, true);
        upload = KVSSessionUploadFetcher::uploadFetcherForSessionIdentifierMetadata(metadata);
        QCOMPARE(upload->allowedInsecureSchemes(), QStringList{QStringLiteral("http")});
        QVERIFY(upload->allowLocalhostRequest());
    }

    void aLeftChunkWhoseUploadCannotBeRebuiltIsStopped()
    {
        auto defaults = useScratchFetcherDefaults(m_dir.filePath(QStringLiteral("broken.conf")));
        QVariantMap metadata = chunkMetadata(m_dir.filePath(QStringLiteral("take.wav")));
        // Without the file length the metadata cannot be rebuilt, so the leftover chunk is
        // orphaned.
        metadata.remove(kKVSSessionUploadFileLengthKey);
        const QString identifier = leftIdentifier(metadata);
        defaults->setStringList(kKVSSessionFetcherPersistedDestinationKey, {identifier});
        // The listing returns nothing for such a chunk, but must not leave it running.
        QVERIFY(KVSSessionUploadFetcher::uploadFetchersForBackgroundSessions().isEmpty());
        // The leftover fetcher can still be looked up by its identifier, and shows as stopped by
        // the user rather than failed or still fetching.
        const auto left = KVSSessionFetcher::fetcherWithSessionIdentifier(identifier);
        QVERIFY(left);
        QVERIFY(!left->isFetching());
        QVERIFY(left->userStoppedFetching());
    }

    void aChunkOwnedByALiveUploadIsNotAttachedTwice()
    {
        QTemporaryDir dir;
        const QString path = writeFile(dir, uploadPattern(6000));
        useScratchFetcherDefaults(dir.filePath(QStringLiteral("live.conf")));
        LoopbackResumableUploadServer server;
        server.scriptNext("upload", Fault::stall());
        auto upload = loopbackUpload(server, 1000);
        upload->setUploadFileURL(path);
        Outcome outcome;
        upload->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(waitUntil([&] { return server.log().contains(QStringLiteral("upload (stalled)")); }));
        const auto chunk = upload->chunkFetcher();
        // While the owning upload is live, the listing returns that same object instead of
        // building a second one around the same chunk.
        const auto uploads = KVSSessionUploadFetcher::uploadFetchersForBackgroundSessions();
        QCOMPARE(uploads.size(), 1);
        QCOMPARE(uploads.first(), upload);
        // The chunk fetcher is not swapped out by the listing or the identifier lookup.
        QCOMPARE(upload->chunkFetcher(), chunk);
        QCOMPARE(KVSSessionUploadFetcher::uploadFetcherForSessionIdentifier(chunk->sessionIdentifier()), upload);
        // Stopping and waiting up to 2 seconds keeps the stalled request from outliving the test
        // and its server.
        upload->stopFetching();
        QVERIFY(upload->waitForCompletionWithTimeout(2));
    }
};

// Runs the tests under a QCoreApplication event loop, which the waits and the server rely on.
QTEST_GUILESS_MAIN(TestUploadReconnection)
#include "tst_upload_reconnection.moc"
