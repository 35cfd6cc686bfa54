/*
 * Keeps a weak, mutex-guarded registry of upload fetchers whose chunks may run in background
 * sessions, and rebuilds uploads after a restart. Each background chunk carries the metadata built
 * by chunkBackgroundMetadata. On launch, uploadFetchersForBackgroundSessions matches leftover
 * background fetchers against the registered uploads by session identifier. For each one no upload
 * owns, it builds an upload from that metadata and makes the fetcher its chunk fetcher, whose
 * completion then drives the upload onward. The launch entry point also clears stale chunk files
 * first.
 */
#include "KVSSessionFetcher/KVSSessionUploadFetcherInternal.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <mutex>

using namespace tavi::net;
using namespace tavi::net::detail;
using tavi::Error;

// ---- Background sessions ----

namespace {

// Every upload fetcher whose chunks may run in background sessions, held weakly.
struct BackgroundUploads {
    std::mutex lock;
    // Weak, so being listed never keeps an upload alive; expired entries are pruned in
    // uploadFetchersForBackgroundSessions.
    std::vector<std::weak_ptr<KVSSessionUploadFetcher>> fetchers;
};

BackgroundUploads &backgroundUploads()
{
    // Function-local static: built on first use, with thread-safe initialisation.
    static BackgroundUploads uploads;
    return uploads;
}

} // namespace

void KVSSessionUploadFetcher::setUseBackgroundSession(bool use)
{
    // Setting the same value again is a no-op, so this path lists an upload at most once.
    if (use == m_useBackgroundSession) {
        return;
    }
    m_useBackgroundSession = use;
    auto &uploads = backgroundUploads();
    std::lock_guard lock(uploads.lock);
    const KVSSessionFetcher *me = this;
    auto &list = uploads.fetchers;
    if (use) {
        list.push_back(std::static_pointer_cast<KVSSessionUploadFetcher>(weak_from_this().lock()));
    } else {
        // Expired entries lock to null and never match, so they stay until the next prune.
        const auto found =
            std::find_if(list.begin(), list.end(), [me](const auto &weak) { return weak.lock().get() == me; });
        if (found != list.end()) {
            list.erase(found);
        }
    }
}

void KVSSessionUploadFetcher::setCompletionHandler(CompletionHandler handler)
{
    m_delegateCompletionHandler = std::move(handler);
    // The queue is taken only when none is set yet, so a queue already fixed, as a rebuilt
    // upload's is, is not overwritten; invokeFinalCallbackWithData delivers only when both handler
    // and queue are present.
    if (!m_delegateCallbackQueue) {
        m_delegateCallbackQueue = callbackQueue();
    }
}

QVariantMap KVSSessionUploadFetcher::chunkBackgroundMetadata()
{
    // Everything a later run needs to rebuild the upload from this chunk alone: the file as a file
    // URL string, the full length, the chunk size, the offset this chunk starts at, and the
    // security settings.
    QVariantMap metadata{
        {kKVSSessionUploadChunkKey, true},
        {kKVSSessionUploadFileURLKey, QUrl::fromLocalFile(m_uploadFileURL).toString()},
        {kKVSSessionUploadFileLengthKey, fullUploadLength()},
        {kKVSSessionUploadChunkSizeKey, m_chunkSize},
        {kKVSSessionUploadOffsetKey, m_currentOffset},
        {kKVSSessionUploadAllowsCellularAccessKey, m_allowsCellularAccess},
        {kKVSSessionUploadInsecureSchemesKey, allowedInsecureSchemes()},
        {kKVSSessionUploadAllowLocalhostKey, allowLocalhostRequest()},
    };
    // Location and MIME type are left out when empty, so a rebuilt upload reads them back as empty
    // strings.
    if (!m_uploadLocationURL.isEmpty()) {
        metadata.insert(kKVSSessionUploadLocationURLKey, m_uploadLocationURL.toString(QUrl::FullyEncoded));
    }
    if (!m_uploadMIMEType.isEmpty()) {
        metadata.insert(kKVSSessionUploadMIMETypeKey, m_uploadMIMEType);
    }
    return metadata;
}

std::shared_ptr<KVSSessionUploadFetcher>
KVSSessionUploadFetcher::uploadFetcherForSessionIdentifierMetadata(const QVariantMap &metadata)
{
    const QVariant lengthValue = metadata.value(kKVSSessionUploadFileLengthKey);
    const QVariant fileValue = metadata.value(kKVSSessionUploadFileURLKey);
    bool lengthOk = false;
    const qint64 length = lengthValue.toLongLong(&lengthOk);
    bool offsetOk = true;
    const QVariant offsetValue = metadata.value(kKVSSessionUploadOffsetKey);
    const qint64 offset = offsetValue.isValid() ? offsetValue.toLongLong(&offsetOk) : 0;
    const QUrl fileURL(fileValue.toString());
    // Rejects metadata that cannot describe a file upload: the length must be present, numeric and
    // non-negative, the file a local file URL, and the offset (0 when absent) within 0..length.
    // E.g. length 1000 with offset 1200 gives null.
    if (!lengthValue.isValid() || !lengthOk || length < 0 || !fileValue.isValid() || !fileURL.isLocalFile() ||
        !offsetOk || offset < 0 || offset > length) {
        return nullptr;
    }
    const QVariant chunkValue = metadata.value(kKVSSessionUploadChunkSizeKey);
    // A missing or non-positive chunk size reads as 0 or less and becomes unlimited.
    const qint64 chunkSize = chunkValue.toLongLong() < 1 ? kUnlimitedChunkSize : chunkValue.toLongLong();
    const QVariant cellular = metadata.value(kKVSSessionUploadAllowsCellularAccessKey);
    // No fetcher service is passed; cellular access defaults to true when the key is absent.
    auto fetcher = uploadFetcherWithLocation(QUrl(metadata.value(kKVSSessionUploadLocationURLKey).toString()),
                                             metadata.value(kKVSSessionUploadMIMETypeKey).toString(), chunkSize,
                                             nullptr, cellular.isValid() ? cellular.toBool() : true);
    fetcher->setUploadFileLength(length);
    fetcher->setUploadFileURL(fileURL.toLocalFile());
    fetcher->setSessionUserInfo(metadata);
    // Registers the rebuilt upload, so a later scan finds it in the first pass instead of building
    // it again.
    fetcher->setUseBackgroundSession(true);
    fetcher->m_currentOffset = offset;
    // Set directly because a rebuilt upload never calls begin, and the final callback is delivered
    // only when a queue is present.
    fetcher->m_delegateCallbackQueue = fetcher->callbackQueue();
    // The rebuilt upload may use exactly what the original one could, never plain http on its own.
    fetcher->setAllowedInsecureSchemes(metadata.value(kKVSSessionUploadInsecureSchemesKey).toStringList());
    fetcher->setAllowLocalhostRequest(metadata.value(kKVSSessionUploadAllowLocalhostKey).toBool());
    return fetcher;
}

void KVSSessionUploadFetcher::attachBackgroundChunkFetcher(const std::shared_ptr<KVSSessionFetcher> &chunkFetcher)
{
    // The reconnected fetcher becomes both the current chunk and the one in flight. Its completion
    // is routed to chunkFetcherFinished, so when it ends, the upload plans the next chunk or
    // finishes as if it had started it.
    m_chunkFetcher = chunkFetcher;
    m_fetcherInFlight = chunkFetcher;
    chunkFetcher->setUploadFetcherChunkParent(self());
    relaySendProgress(*chunkFetcher);
    chunkFetcher->setCompletionHandler(
        completionRoutedTo(chunkFetcher, &KVSSessionUploadFetcher::chunkFetcherFinished));
}

int KVSSessionUploadFetcher::removeStaleChunkFiles(const QDateTime &now)
{
    const QDir temporary(QDir::tempPath());
    // The cutoff is now minus 86400 seconds. A file modified before it is removed, and only
    // removals that succeed are counted.
    const QDateTime cutoff = now.addSecs(-std::chrono::duration_cast<std::chrono::seconds>(kStaleChunkFileAge).count());
    int removed = 0;
    // Only files with the upload's temporary prefix: the names chunkBytesProduced gives its chunk
    // files.
    const auto files = temporary.entryInfoList({kKVSSessionUploadTemporaryFilePrefix + QLatin1Char('*')}, QDir::Files);
    for (const QFileInfo &file : files) {
        if (file.lastModified() < cutoff && QFile::remove(file.absoluteFilePath())) {
            ++removed;
        }
    }
    return removed;
}

QList<std::shared_ptr<KVSSessionUploadFetcher>> KVSSessionUploadFetcher::uploadFetchersForBackgroundSessions()
{
    QList<std::shared_ptr<KVSSessionUploadFetcher>> result;
    QStringList owned;
    {
        auto &uploads = backgroundUploads();
        std::lock_guard lock(uploads.lock);
        auto &list = uploads.fetchers;
        // Drops uploads that no longer exist before scanning.
        list.erase(std::remove_if(list.begin(), list.end(), [](const auto &weak) { return weak.expired(); }),
                   list.end());
        for (const auto &weak : list) {
            const auto upload = weak.lock();
            const auto chunk = upload ? upload->m_chunkFetcher : nullptr;
            // Uploads already alive claim their chunk's session identifier, so that background
            // fetcher is not rebuilt into a second upload.
            if (chunk && !chunk->sessionIdentifier().isEmpty()) {
                result.append(upload);
                owned.append(chunk->sessionIdentifier());
            }
        }
    }
    // The registry lock is released before this loop: building an upload calls
    // setUseBackgroundSession, which takes the same non-recursive mutex.
    for (const auto &fetcher : KVSSessionFetcher::fetchersForBackgroundSessions()) {
        if (owned.contains(fetcher->sessionIdentifier())) {
            continue;
        }
        const auto metadata = fetcher->sessionIdentifierMetadata();
        // Background fetchers that are not upload chunks are left alone.
        if (!metadata || !metadata->value(kKVSSessionUploadChunkKey).toBool()) {
            continue;
        }
        const auto upload = uploadFetcherForSessionIdentifierMetadata(*metadata);
        if (!upload) {
            // A chunk whose metadata cannot rebuild an upload has no upload to report to, so it is
            // stopped.
            fetcher->stopFetching();
            continue;
        }
        upload->attachBackgroundChunkFetcher(fetcher);
        result.append(upload);
    }
    return result;
}

std::shared_ptr<KVSSessionUploadFetcher>
KVSSessionUploadFetcher::uploadFetcherForSessionIdentifier(const QString &identifier)
{
    // Going through uploadFetchersForBackgroundSessions also rebuilds any upload not yet rebuilt;
    // the result is null when no chunk fetcher has this identifier.
    for (const auto &upload : uploadFetchersForBackgroundSessions()) {
        if (upload->m_chunkFetcher && upload->m_chunkFetcher->sessionIdentifier() == identifier) {
            return upload;
        }
    }
    return nullptr;
}

void KVSSessionUploadFetcher::reconnectFetchersForBackgroundSessionsOnAppLaunch(bool)
{
    // Queued to the main queue, so the work runs later on the main thread, where uploads and chunk
    // fetchers live; the returned list is not kept here.
    QMetaObject::invokeMethod(
        mainQueue(),
        [] {
            removeStaleChunkFiles(QDateTime::currentDateTimeUtc());
            uploadFetchersForBackgroundSessions();
        },
        Qt::QueuedConnection);
}
