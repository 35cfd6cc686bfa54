/*
 * Drives a resumable upload chunk by chunk on the main thread. uploadNextChunkWithOffset plans a
 * chunk with planChunk and gets its bytes from the upload's source, possibly on a worker thread.
 * It then hands the chunk to beginChunkFetcher, which starts the fetcher at once or after a
 * back-off wait. chunkFetcherFinished reads the server's status and byte count to do one of three
 * things: move to the next offset, end the upload, or, after a recoverable failure, send an offset
 * query whose answer resumes the upload. invokeFinalCallbackWithData ends the upload once and
 * hands the result to the caller's queue.
 */
#include "KVSSessionFetcher/KVSSessionUploadFetcherInternal.h"
#include "KVSSessionFetcher/UrlError.h"

#include <QDir>
#include <QFile>
#include <QThreadPool>
#include <QUuid>

#include <algorithm>

using namespace tavi::net;
using namespace tavi::net::detail;
using tavi::Error;

namespace {

QByteArray uploadCommandOf(const KVSSessionFetcher &fetcher)
{
    // Empty when the fetcher has no request or its request has no command header.
    const auto request = fetcher.request();
    return request ? request->value(kKVSSessionUploadCommandHeader).value_or(QByteArray()) : QByteArray();
}

qint64 contentLengthOf(const KVSSessionFetcher &fetcher)
{
    const auto request = fetcher.request();
    const auto value = request ? request->value("Content-Length") : std::nullopt;
    // A strict count, or -1 when missing or not plain digits; a query fetcher never gets one, so
    // it reads -1.
    return value ? strictCount(*value).value_or(-1) : -1;
}

} // namespace

// ---- Chunk, query and cancel fetchers ----

std::shared_ptr<KVSSessionFetcher> KVSSessionUploadFetcher::uploadFetcherWithProperties(const QVariantMap &properties,
                                                                                        bool isQueryFetch)
{
    // Every chunk and query goes to the location the start request returned, as a PUT carrying the
    // start request's User-Agent and timeout.
    UrlRequest chunkRequest(m_uploadLocationURL);
    chunkRequest.httpMethod = "PUT";
    const auto start = request();
    if (start) {
        if (const auto userAgent = start->value("User-Agent"); userAgent && !userAgent->isEmpty()) {
            chunkRequest.setValue(*userAgent, "User-Agent");
        }
        chunkRequest.timeoutInterval = start->timeoutInterval;
    }
    chunkRequest.setValue(kKVSSessionUploadProtocolResumable, kKVSSessionUploadProtocolHeader);
    if (isQueryFetch) {
        // A query sends an empty body, and only chunks use an upload task.
        chunkRequest.httpBody = QByteArray();
    }
    auto fetcher = KVSSessionFetcher::create(chunkRequest);
    // The upload's own bookkeeping, and the fetchers it begins from there, stay
    // on the main thread with its network objects; the caller's blocks are
    // handed on to the caller's queue.
    fetcher->setCallbackQueue(mainQueue());
    fetcher->setConfigurationBlock(configurationBlock());
    fetcher->setAllowedInsecureSchemes(allowedInsecureSchemes());
    fetcher->setAllowLocalhostRequest(allowLocalhostRequest());
    fetcher->setAllowInvalidServerCertificates(allowInvalidServerCertificates());
    fetcher->setStopFetchingTriggersCompletionHandler(stopFetchingTriggersCompletionHandler());
    fetcher->setUseUploadTask(!isQueryFetch);
    // The caller's metadata travels with every chunk, so a chunk found again after
    // a restart still says what it belongs to. Keys with "_" are the bookkeeping of
    // the chunk that a rebuilt upload came from (its chunk file among them): each
    // chunk writes its own.
    QVariantMap userInfo = sessionUserInfo();
    for (auto it = userInfo.begin(); it != userInfo.end();) {
        it = it.key().startsWith(u'_') ? userInfo.erase(it) : std::next(it);
    }
    // Nothing is set when only bookkeeping keys were present.
    if (!userInfo.isEmpty()) {
        fetcher->setSessionUserInfo(userInfo);
    }
    // Only chunks of a file upload with background use on go to a background session; the metadata
    // stored with the identifier is what uploadFetcherForSessionIdentifierMetadata rebuilds from.
    if (!isQueryFetch && !m_uploadFileURL.isEmpty() && m_useBackgroundSession) {
        fetcher->setUseBackgroundSession(true);
        fetcher->createSessionIdentifierWithMetadata(chunkBackgroundMetadata());
    }
    fetcher->setProperties(properties);
    fetcher->setUploadFetcherChunkParent(self());
    fetcher->setRetryEnabled(isRetryEnabled());
    if (isRetryEnabled()) {
        fetcher->setMaxRetryInterval(maxRetryInterval());
        // A failed chunk is never sent again as it was: the answer to the chunk
        // fetcher is always no, and a yes turns into an offset query.
        std::weak_ptr<KVSSessionUploadFetcher> weak = self();
        fetcher->setRetryBlock([weak, isQueryFetch](bool suggested, OptionalError error, RetryResponse respond) {
            const auto decided = [weak, isQueryFetch, respond](bool shouldRetry) {
                // A yes from a chunk fetcher sets m_shouldInitiateOffsetQuery, which
                // chunkFetcherFinished reads to turn the failure into an offset query. A yes from
                // a query fetcher sets nothing, so the failed query ends the upload. Either way
                // the offset is zeroed until the server says where it stands.
                if (const auto upload = weak.lock(); upload && shouldRetry) {
                    if (!isQueryFetch) {
                        upload->m_shouldInitiateOffsetQuery = true;
                    }
                    upload->m_currentOffset = 0;
                }
                respond(false);
            };
            const auto upload = weak.lock();
            const RetryBlock own = upload ? upload->retryBlock() : RetryBlock();
            // With the upload's own retry block, the caller decides on its queue and the answer
            // comes back on the main queue. Without one, the fetcher's suggestion stands. An
            // upload already gone only ever answers no.
            if (own) {
                const auto answered = deliveredOn(mainQueue(), std::function<void(bool)>(decided));
                upload->invokeOnCallbackQueue(upload->callerQueue(), false,
                                              [own, suggested, error, answered] { own(suggested, error, answered); });
            } else {
                decided(suggested);
            }
        });
    }
    return fetcher;
}

qint64 KVSSessionUploadFetcher::updateChunkFetcher(KVSSessionFetcher &chunkFetcher, qint64 offset)
{
    const qint64 full = fullUploadLength();
    // One body for the whole file: a file upload from offset 0 whose known length fits in one
    // chunk. E.g. full 800 with chunk size 1000 gives true.
    const bool wholeFile = !m_uploadFileURL.isEmpty() && offset == 0 && full >= 0 && m_chunkSize >= full;
    const ChunkPlan plan = planChunk(offset, full, m_chunkSize, m_uploadGranularity, wholeFile);
    // Headers are updated in place, so a fetcher can be planned again once its length is known, as
    // chunkBytesProduced does.
    chunkFetcher.updateRequestValue(plan.command, kKVSSessionUploadCommandHeader);
    chunkFetcher.updateRequestValue(QByteArray::number(plan.length), "Content-Length");
    chunkFetcher.updateRequestValue(QByteArray::number(plan.offset), kKVSSessionUploadOffsetHeader);
    // The total length is announced only once it is known.
    if (m_uploadFileLength != kUploadLengthUnknown) {
        chunkFetcher.updateRequestValue(QByteArray::number(full), kKVSSessionUploadContentLengthHeader);
    }
    const QString name = comment().isEmpty() ? QStringLiteral("upload") : comment();
    // The comment names the inclusive byte range: offset 1000 with length 500 gives "upload
    // (1000-1499)"; an empty chunk at 0 gives "(0-0)" through the clamp.
    chunkFetcher.setComment(QStringLiteral("%1 (%2-%3)")
                                .arg(name)
                                .arg(plan.offset)
                                .arg(std::max<qint64>(0, plan.offset + plan.length - 1)));
    // planChunk may start the chunk elsewhere than asked; the caller reads this offset back.
    m_plannedChunkOffset = plan.offset;
    return plan.length;
}

void KVSSessionUploadFetcher::uploadNextChunkWithOffset(qint64 offset, const QVariantMap &properties)
{
    // A paused upload sends nothing, and m_currentOffset stays where it was.
    if (m_isPaused) {
        return;
    }
    m_currentOffset = offset;
    auto chunkFetcher = uploadFetcherWithProperties(properties, false);
    relaySendProgress(*chunkFetcher);
    const qint64 length = updateChunkFetcher(*chunkFetcher, offset);
    // From here on, the planned start counts, not the requested one.
    offset = m_plannedChunkOffset;
    const qint64 full = fullUploadLength();
    // Whole-file chunk: the fetcher reads the file itself, and no bytes are made here.
    if (!m_uploadFileURL.isEmpty() && offset == 0 && full >= 0 && length >= full) {
        chunkFetcher->setBodyFileURL(m_uploadFileURL);
        beginChunkFetcher(chunkFetcher, offset);
        return;
    }
    // These fields mark the chunk as being produced; chunkBytesProduced compares m_generatingChunk
    // to tell a live answer from one whose chunk was dropped.
    m_subdataGenerating = true;
    m_generatingChunk = chunkFetcher;
    // Nothing else holds the upload while its bytes are made. The bytes may be
    // made on a worker thread, which must never drop the last reference: the
    // upload holds itself here, on its own thread, instead.
    m_selfWhileProducing = self();
    std::weak_ptr<KVSSessionUploadFetcher> weak = self();
    std::weak_ptr<KVSSessionFetcher> weakChunk = chunkFetcher;
    generateChunkSubdataWithOffset(
        offset, length, [weak, weakChunk, offset, length](Data data, qint64 reported, OptionalError error) {
            // The response may come on any thread, or, for in-memory data and a device, inside the
            // generate call itself. Queuing to the main queue means chunkBytesProduced always runs
            // later, on the main thread.
            QMetaObject::invokeMethod(
                mainQueue(),
                [weak, weakChunk, offset, length, data, reported, error] {
                    const auto upload = weak.lock();
                    const auto chunk = weakChunk.lock();
                    // If the upload or the chunk is already gone, the answer is dropped.
                    if (upload && chunk) {
                        upload->chunkBytesProduced(chunk, offset, length, data, reported, error);
                    }
                },
                Qt::QueuedConnection);
        });
}

void KVSSessionUploadFetcher::chunkBytesProduced(std::shared_ptr<KVSSessionFetcher> chunkFetcher, qint64 offset,
                                                 qint64 chunkLength, Data data, qint64 reportedLength,
                                                 OptionalError error)
{
    if (m_generatingChunk != chunkFetcher) {
        return; // paused or stopped while the bytes were made
    }
    // The reference moves to a local, so the upload stays alive until this call returns, even if
    // this was its last owner.
    const auto keepAlive = std::exchange(m_selfWhileProducing, nullptr);
    m_generatingChunk.reset();
    m_subdataGenerating = false;
    // A provider may report the full length along with its bytes; setUploadFileLength keeps only
    // the first length known.
    if (m_uploadDataProvider && reportedLength > 0) {
        setUploadFileLength(reportedLength);
        // When this chunk reaches the now-known end, it is planned again, which may shorten it,
        // and surplus bytes are cut. If the provider gave 1000 bytes and the new plan asks for
        // 500, the first 500 are kept; a zero-length plan sends an empty body.
        if (offset + chunkLength >= m_uploadFileLength) {
            chunkLength = updateChunkFetcher(*chunkFetcher, offset);
            if (chunkLength == 0) {
                data = QByteArray();
            } else if (data && data->size() > chunkLength) {
                data->truncate(chunkLength);
            }
        }
    }
    // No bytes: the source's error is reported, or a generic chunk error when it gave none. The
    // location is kept.
    if (!data) {
        invokeFinalCallbackWithData(std::nullopt, error ? error : chunkError(QStringLiteral("chunkData is nil")),
                                    false);
        return;
    }
    if (data->size() != chunkLength) {
        // The headers announce chunkLength bytes at this offset; anything else would corrupt the upload.
        invokeFinalCallbackWithData(
            std::nullopt,
            chunkError(QStringLiteral("Range invalid for upload data.  offset: %1\tlength: %2\tdataLength: %3")
                           .arg(offset)
                           .arg(chunkLength)
                           .arg(data->size())),
            false);
        return;
    }
    // Bytes of a file upload go to a new temporary file, owner read/write only. NewOnly means an
    // existing file is never reused, and the chunk fetcher sends from that file. The prefix is
    // what removeStaleChunkFiles looks for.
    if (!m_uploadFileURL.isEmpty()) {
        auto file = std::make_unique<TemporaryChunkFile>();
        const QString path =
            QDir(QDir::tempPath())
                .filePath(kKVSSessionUploadTemporaryFilePrefix + QUuid::createUuid().toString(QUuid::WithoutBraces));
        QFile out(path);
        if (out.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
            file->path = path;
            const bool written = out.write(*data) == data->size() && out.flush();
            out.close();
            // A short write or failed flush drops the file object and its path.
            if (!written) {
                file.reset();
            }
        }
        if (file) {
            m_chunkFile = std::move(file);
            chunkFetcher->setBodyFileURL(m_chunkFile->path);
        } else {
            chunkFetcher->setBodyData(data);
        }
    } else {
        chunkFetcher->setBodyData(data);
    }
    beginChunkFetcher(chunkFetcher, offset);
}

void KVSSessionUploadFetcher::generateChunkSubdataWithOffset(qint64 offset, qint64 length,
                                                             DataProviderResponse response)
{
    // Sources are tried in a fixed order: provider, in-memory data, file path, device. With none,
    // the answer carries neither bytes nor error, which chunkBytesProduced turns into a "chunkData
    // is nil" error.
    if (m_uploadDataProvider) {
        m_uploadDataProvider(offset, length, std::move(response));
        return;
    }
    if (m_uploadData) {
        const qint64 size = m_uploadData->size();
        // Range check before slicing: offset 900 with length 200 over 1000 bytes fails, since 1100
        // > 1000.
        if (offset < 0 || length < 0 || offset + length > size) {
            response(std::nullopt, kUploadLengthUnknown,
                     chunkError(QStringLiteral("Range invalid for upload data.  offset: %1\tlength: %2\tdataLength: %3")
                                    .arg(offset)
                                    .arg(length)
                                    .arg(size)));
            return;
        }
        // A chunk covering all the data passes the whole array, without slicing.
        response(offset == 0 && length == size ? *m_uploadData : m_uploadData->mid(offset, length),
                 kUploadLengthUnknown, std::nullopt);
        return;
    }
    if (!m_uploadFileURL.isEmpty()) {
        const QString path = m_uploadFileURL;
        // The expected length is read on the main thread and only copied into the worker's error
        // text.
        const qint64 expected = fullUploadLength();
        // Read at a position instead of mapping: a file cut short while mapped would crash the process.
        QThreadPool::globalInstance()->start([path, offset, length, expected, response] {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly)) {
                response(std::nullopt, kUploadLengthUnknown,
                         Error(kNSCocoaErrorDomain, file.exists() ? 257 : kFileReadNoSuchFileError,
                               {{Error::localizedDescriptionKey, file.errorString()}}));
                return;
            }
            // The size is read when the chunk is made, so a file shortened since planning fails
            // the range check instead of yielding a short chunk.
            const qint64 size = file.size();
            if (offset < 0 || length < 0 || offset + length > size) {
                response(
                    std::nullopt, kUploadLengthUnknown,
                    chunkError(QStringLiteral("Range invalid for upload data.  offset: %1\tlength: %2\tdataLength: "
                                              "%3\texpected UploadLength: %4")
                                   .arg(offset)
                                   .arg(length)
                                   .arg(size)
                                   .arg(expected)));
                return;
            }
            QByteArray bytes;
            // A failed seek or a short read gives fewer bytes than asked, and the size check below
            // reports it.
            if (file.seek(offset)) {
                bytes = file.read(length);
            }
            if (bytes.size() != length) {
                response(std::nullopt, kUploadLengthUnknown,
                         Error(kNSCocoaErrorDomain, 256, {{Error::localizedDescriptionKey, file.errorString()}}));
                return;
            }
            response(bytes, kUploadLengthUnknown, std::nullopt);
        });
        return;
    }
    if (m_uploadFileHandle) {
        // A device belongs to the thread that made it, so it is read here.
        QByteArray bytes;
        // Both the seek and a full-length read must succeed; a short read is an error.
        const bool read =
            m_uploadFileHandle->seek(offset) && (bytes = m_uploadFileHandle->read(length)).size() == length;
        if (!read) {
            response(std::nullopt, kUploadLengthUnknown, chunkError(m_uploadFileHandle->errorString()));
            return;
        }
        response(bytes, kUploadLengthUnknown, std::nullopt);
        return;
    }
    response(std::nullopt, kUploadLengthUnknown, std::nullopt);
}

void KVSSessionUploadFetcher::beginChunkFetcher(const std::shared_ptr<KVSSessionFetcher> &chunkFetcher, qint64 offset)
{
    m_currentOffset = offset;
    m_chunkFetcher = chunkFetcher;
    m_fetcherInFlight = chunkFetcher;
    m_lastChunkRequest = chunkFetcher->request();
    // Once the back-off interval has reached its maximum, the upload ends with "Retry Limit
    // Reached" instead of waiting again.
    if (m_nextUploadRetryInterval >= m_maxUploadRetryInterval) {
        invokeFinalCallbackWithData(std::nullopt, chunkError(QStringLiteral("Retry Limit Reached")), false);
        destroyChunkFetcher();
        return;
    }
    beginUploadRetryTimer();
}

// ---- Back-off ----

void KVSSessionUploadFetcher::beginUploadRetryTimer()
{
    destroyUploadRetryTimer();
    // Zero means no failure in a row yet, so the fetcher starts at once.
    if (m_nextUploadRetryInterval == 0) {
        startChunkFetcher();
        return;
    }
    // Otherwise the wait is capped at the maximum and timed on the main queue.
    m_nextUploadRetryInterval = BackoffTimer::capped(m_nextUploadRetryInterval, m_maxUploadRetryInterval);
    // The wait keeps the upload alive, as the chunk fetcher it starts will.
    std::shared_ptr<KVSSessionUploadFetcher> strong = self();
    m_uploadRetryTimer.start(m_nextUploadRetryInterval, mainQueue(), [strong] {
        const auto upload = strong; // firing destroys the timer and this slot with it
        upload->uploadRetryTimerFired();
    });
    postNotification(kKVSSessionFetcherUploadInitialBackoffStartedNotification);
}

void KVSSessionUploadFetcher::destroyUploadRetryTimer()
{
    m_uploadRetryTimer.stop();
}

void KVSSessionUploadFetcher::uploadRetryTimerFired()
{
    destroyUploadRetryTimer();
    startChunkFetcher();
}

void KVSSessionUploadFetcher::startChunkFetcher()
{
    const auto chunkFetcher = m_chunkFetcher;
    // The chunk may have been destroyed during the wait, by a stop or a final callback.
    if (!chunkFetcher) {
        return;
    }
    chunkFetcher->beginFetchWithCompletionHandler(
        completionRoutedTo(chunkFetcher, &KVSSessionUploadFetcher::chunkFetcherFinished));
}

void KVSSessionUploadFetcher::advanceUploadRetryInterval()
{
    // Called only before an offset query, so each failure in a row lengthens the next wait; chunk
    // progress resets it to zero.
    m_nextUploadRetryInterval = BackoffTimer::nextInterval(m_nextUploadRetryInterval, m_uploadRetryFactor,
                                                           m_minUploadRetryInterval, m_maxUploadRetryInterval);
}

// ---- Chunk completion ----

void KVSSessionUploadFetcher::chunkFetcherFinished(const std::shared_ptr<KVSSessionFetcher> &fetcher, Data data,
                                                   OptionalError error)
{
    // Also reached for query fetchers, from queryFetcherFinished.
    if (m_fetcherInFlight == fetcher) {
        m_fetcherInFlight = nullptr;
    }
    const auto headers = fetcher->responseHeaders();
    const int status = uploadStatusFromResponseHeaders(headers);
    const bool stopped = status == kStatusFinal || status == kStatusCancelled;
    const bool isQuery = uploadCommandOf(*fetcher) == kKVSSessionUploadCommandQuery;
    const qint64 contentLength = contentLengthOf(*fetcher);
    // A chunk with no usable Content-Length cannot tell how far the server got, so the offset is
    // asked for, unless the server already said final or cancelled.
    const bool needsQuery = contentLength < 0 && !stopped && !isQuery;
    if (error || needsQuery) {
        // Recoverable cases: a yes from the retry block, a missing length, or a 4xx other than 404
        // on a non-empty chunk while the server reports active. E.g. 409 on a 500-byte active
        // chunk leads to a query, while 404 ends the upload. A failed query is never recoverable:
        // the flag was cleared before it was sent, and it has no Content-Length.
        bool recoverable = m_shouldInitiateOffsetQuery || needsQuery;
        if (!recoverable && error) {
            recoverable = contentLength > 0 && status == kStatusActive &&
                          error->domain == kKVSSessionFetcherStatusDomain && error->code >= 400 && error->code <= 499 &&
                          error->code != 404;
        }
        if (!recoverable) {
            m_recentChunkStatusCode = fetcher->statusCode();
            invokeFinalCallbackWithData(data, error, false);
            destroyChunkFetcher();
            return;
        }
        m_shouldInitiateOffsetQuery = false;
        const QVariantMap properties = fetcher->properties();
        destroyChunkFetcher();
        // The wait grows before the query, so the chunk that follows the query waits longer.
        advanceUploadRetryInterval();
        sendQueryForUploadOffsetWithFetcherProperties(properties);
        return;
    }
    bool malformed = false;
    const std::optional<qint64> received = sizeReceived(headers, &malformed);
    const qint64 full = fullUploadLength();
    const qint64 oldOffset = m_currentOffset;
    // The next offset is the server's count when given, else the old offset plus the bytes sent.
    // E.g. offset 1000 with Content-Length 500 and no header gives 1500.
    const qint64 newOffset = received ? *received : oldOffset + std::max<qint64>(0, contentLength);
    // A malformed count, a negative offset or one past a known length is a protocol error.
    const bool offsetValid = !malformed && newOffset >= 0 && (full < 0 || newOffset <= full);
    // Cancelled or invalid: the upload ends with error 501 and the location is cleared.
    if (status == kStatusCancelled || !offsetValid) {
        invokeFinalCallbackWithData(std::nullopt, protocolError(data), true);
        destroyChunkFetcher();
        return;
    }
    // Final: success with the server's body, and the location is cleared.
    if (status == kStatusFinal) {
        m_recentChunkStatusCode = fetcher->statusCode();
        invokeFinalCallbackWithData(data, std::nullopt, true);
        destroyChunkFetcher();
        return;
    }
    // A chunk the server took without moving on (a "finalize" answered "active"
    // among them) would be sent again for ever.
    if (!isQuery && newOffset <= oldOffset) {
        invokeFinalCallbackWithData(std::nullopt, protocolError(data), true);
        destroyChunkFetcher();
        return;
    }
    if (!isQuery) {
        // Progress: the back-off counts failures in a row, not failures ever.
        m_nextUploadRetryInterval = 0;
    }
    // A query reaching here with an active status and every byte held makes the next call send one
    // more chunk planned at the end offset.
    m_currentOffset = newOffset;
    // Properties pass from each fetcher to the next.
    const QVariantMap properties = fetcher->properties();
    destroyChunkFetcher();
    uploadNextChunkWithOffset(newOffset, properties);
}

void KVSSessionUploadFetcher::sendQueryForUploadOffsetWithFetcherProperties(const QVariantMap &properties)
{
    // A query is only in flight, never m_chunkFetcher, so destroyChunkFetcher does not stop it.
    auto queryFetcher = uploadFetcherWithProperties(properties, true);
    const QString name = comment().isEmpty() ? QStringLiteral("upload") : comment();
    queryFetcher->setComment(QStringLiteral("%1 (query offset)").arg(name));
    queryFetcher->updateRequestValue(kKVSSessionUploadCommandQuery, kKVSSessionUploadCommandHeader);
    m_fetcherInFlight = queryFetcher;
    queryFetcher->beginFetchWithCompletionHandler(
        completionRoutedTo(queryFetcher, &KVSSessionUploadFetcher::queryFetcherFinished));
}

void KVSSessionUploadFetcher::queryFetcherFinished(const std::shared_ptr<KVSSessionFetcher> &fetcher, Data data,
                                                   OptionalError error)
{
    if (m_fetcherInFlight == fetcher) {
        m_fetcherInFlight = nullptr;
    }
    // A failed query goes through chunkFetcherFinished, where it is not recoverable, so the upload
    // ends.
    if (error) {
        chunkFetcherFinished(fetcher, data, error);
        return;
    }
    const auto headers = fetcher->responseHeaders();
    const int status = uploadStatusFromResponseHeaders(headers);
    bool malformed = false;
    const std::optional<qint64> received = sizeReceived(headers, &malformed);
    // Cancelled, or active without a byte count, is a protocol error; it ends the upload with the
    // location kept.
    if (status == kStatusCancelled || (status == kStatusActive && !received)) {
        chunkFetcherFinished(fetcher, std::nullopt, protocolError(data));
        return;
    }
    // A final answer may carry no count, in which case it reads as 0.
    const qint64 offset = received.value_or(0);
    const qint64 full = fullUploadLength();
    // A malformed or out-of-range count ends the upload and clears the location.
    if (malformed || offset < 0 || (full >= 0 && offset > full)) {
        invokeFinalCallbackWithData(std::nullopt, protocolError(data), true);
        return;
    }
    // More to send: resume at the server's offset, taking a new granularity only when that header
    // is present. Otherwise the answer (final, or all bytes held) is settled by
    // chunkFetcherFinished.
    if (status != kStatusFinal && (full < 0 || offset < full)) {
        if (headerValue(headers, kKVSSessionUploadChunkGranularityHeader)) {
            m_uploadGranularity = granularityFrom(headers);
        }
        uploadNextChunkWithOffset(offset, fetcher->properties());
        return;
    }
    chunkFetcherFinished(fetcher, data, std::nullopt);
}

void KVSSessionUploadFetcher::destroyChunkFetcher()
{
    // The chunk file goes first, even when there is no chunk fetcher.
    m_chunkFile.reset();
    const auto chunkFetcher = std::exchange(m_chunkFetcher, nullptr);
    if (!chunkFetcher) {
        return;
    }
    if (m_fetcherInFlight == chunkFetcher) {
        m_fetcherInFlight = nullptr;
    }
    // The fetcher's response headers are kept on the upload after it is stopped, so they outlast
    // the dropped fetcher.
    chunkFetcher->stopFetching();
    if (const auto headers = chunkFetcher->responseHeaders()) {
        m_recentChunkReponseHeaders = *headers;
        m_hasRecentChunkResponseHeaders = true;
    }
    // The dropped fetcher's properties are cleared, and its retry and progress blocks no longer
    // reach the upload.
    chunkFetcher->setProperties({});
    chunkFetcher->setRetryBlock(nullptr);
    chunkFetcher->setSendProgressBlock(nullptr);
}

// ---- Finishing ----

void KVSSessionUploadFetcher::invokeFinalCallbackWithData(Data data, OptionalError error, bool shouldInvalidateLocation)
{
    // Cleared on final, cancelled and protocol-error endings.
    if (shouldInvalidateLocation) {
        m_uploadLocationURL.clear();
    }
    m_isUploadUnderway = false;
    // Once ended, the upload refuses any later begin.
    m_uploadHasEnded = true;
    // Handler and queue are copied before releaseUploadCallbacks clears them; the cancellation
    // handler survives only when the user stopped the fetch.
    QObject *queue = m_delegateCallbackQueue;
    const CompletionHandler handler = m_delegateCompletionHandler;
    releaseUploadCallbacks(userStoppedFetching());
    releaseCallbacks();
    // Delivered on the caller's queue only when both a handler and a live queue remain.
    if (handler && queue) {
        invokeOnCallbackQueue(queue, false, [handler, data, error] { handler(data, error); });
    }
}

void KVSSessionUploadFetcher::releaseUploadCallbacks(bool keepCancellationHandler)
{
    m_delegateCallbackQueue = nullptr;
    m_delegateCompletionHandler = nullptr;
    m_uploadDataProvider = nullptr;
    if (!keepCancellationHandler) {
        m_cancellationHandler = nullptr;
    }
}

Error KVSSessionUploadFetcher::protocolError(const Data &body) const
{
    QVariantMap info;
    // Error 501 in the status domain, with the server's body attached when it has one.
    if (body && !body->isEmpty()) {
        info.insert(kKVSSessionFetcherStatusDataKey, *body);
    }
    return Error(kKVSSessionFetcherStatusDomain, 501, info);
}

Error KVSSessionUploadFetcher::chunkError(const QString &description)
{
    return Error(kKVSSessionFetcherErrorDomain, KVSSessionFetcherErrorChunkUnavailable,
                 {{kKVSSessionUploadErrorDescriptionKey, description}});
}

std::optional<qint64> KVSSessionUploadFetcher::sizeReceived(const std::optional<ResponseHeaders> &headers,
                                                            bool *malformed)
{
    *malformed = false;
    // Absent gives nullopt with malformed false; present but not plain digits gives nullopt with
    // malformed true, which callers treat as a protocol error.
    const auto value = headerValue(headers, kKVSSessionUploadSizeReceivedHeader);
    if (!value) {
        return std::nullopt;
    }
    const auto count = strictCount(*value);
    if (!count) {
        *malformed = true;
        return std::nullopt;
    }
    return count;
}

qint64 KVSSessionUploadFetcher::granularityFrom(const std::optional<ResponseHeaders> &headers)
{
    const auto value = headerValue(headers, kKVSSessionUploadChunkGranularityHeader);
    // 0 when the header is absent or malformed.
    return value ? strictCount(*value).value_or(0) : 0;
}
