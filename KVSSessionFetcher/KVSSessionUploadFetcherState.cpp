/*
 * Tracks the state of a chunked upload that runs as a series of child fetchers (a chunk fetcher,
 * plus query and cancel fetchers) and shows them to callers as one fetch. Send progress from a
 * chunk is shifted by the bytes already accounted for, so callers see positions across the whole
 * upload. Status code and headers come from the most recent chunk when one exists. Pausing drops
 * the chunk being produced and its fetcher, and resuming sends a fresh offset query. Every child
 * completion passes through completionRoutedTo, which ignores fetchers the upload no longer
 * tracks.
 */
#include "KVSSessionFetcher/KVSSessionUploadFetcherInternal.h"

using namespace tavi::net;
using namespace tavi::net::detail;
using tavi::Error;

// ---- Progress and state ----

void KVSSessionUploadFetcher::relaySendProgress(KVSSessionFetcher &chunkFetcher)
{
    // Held weakly so the chunk fetcher's block does not keep the upload alive; once the upload is
    // gone the block does nothing.
    std::weak_ptr<KVSSessionUploadFetcher> weak = self();
    chunkFetcher.setSendProgressBlock([weak](qint64 bytes, qint64 totalSent, qint64) {
        const auto upload = weak.lock();
        if (!upload) {
            return;
        }
        const auto block = upload->sendProgressBlock();
        if (block) {
            const qint64 full = upload->fullUploadLength();
            // Example: with a 100-byte initial body, a current offset of 4000 and 500 bytes sent
            // in this chunk, the caller sees 4600.
            const qint64 total = totalSent + upload->m_initialBodyLength + upload->m_currentOffset;
            // A negative full length means the size is unknown, so kTransferSizeUnknown is
            // reported instead of a meaningless sum.
            const qint64 expected = full < 0 ? kTransferSizeUnknown : upload->m_initialBodyLength + full;
            upload->invokeOnCallbackQueue(upload->callerQueue(), false,
                                          [block, bytes, total, expected] { block(bytes, total, expected); });
        }
    });
}

void KVSSessionUploadFetcher::didSendBodyData(UrlSession &session, UrlSessionTask &task, qint64 bytes, qint64 total,
                                              qint64 expected)
{
    const qint64 full = fullUploadLength();
    // The session's own expected count covers only this request, so the full upload length is
    // added to it unless that length is unknown.
    KVSSessionFetcher::didSendBodyData(session, task, bytes, total, full < 0 ? kTransferSizeUnknown : expected + full);
}

std::optional<KVSSessionUploadFetcher::ResponseHeaders> KVSSessionUploadFetcher::responseHeaders() const
{
    // Preference order: the live chunk fetcher, then headers stored from the last finished chunk,
    // then the upload's own request.
    if (m_chunkFetcher) {
        return m_chunkFetcher->responseHeaders();
    }
    if (m_hasRecentChunkResponseHeaders) {
        return m_recentChunkReponseHeaders;
    }
    return KVSSessionFetcher::responseHeaders();
}

int KVSSessionUploadFetcher::statusCode() const
{
    // -1 means no chunk status has been recorded yet.
    return m_recentChunkStatusCode != -1 ? m_recentChunkStatusCode : KVSSessionFetcher::statusCode();
}

std::shared_ptr<KVSSessionFetcher> KVSSessionUploadFetcher::activeFetcher()
{
    // A cancel or query fetcher in flight takes precedence; otherwise the upload itself is the one
    // doing the work.
    return m_fetcherInFlight ? m_fetcherInFlight : shared_from_this();
}

bool KVSSessionUploadFetcher::isFetching() const
{
    return m_selfInFlight || m_fetcherInFlight || m_subdataGenerating || KVSSessionFetcher::isFetching();
}

// ---- Pause, resume and stop ----

void KVSSessionUploadFetcher::pauseFetching()
{
    // The retry timer is destroyed first so it cannot start another chunk while paused.
    m_isPaused = true;
    destroyUploadRetryTimer();
    dropChunkBeingProduced();
    destroyChunkFetcher();
}

void KVSSessionUploadFetcher::dropChunkBeingProduced()
{
    m_generatingChunk.reset();
    m_subdataGenerating = false;
    // The extra reference held during chunk production is handed to a queued no-op lambda, so it
    // is released only after the current call returns.
    if (auto keepAlive = std::exchange(m_selfWhileProducing, nullptr)) {
        // Let go on a later turn: the caller may be in the middle of using this upload.
        QMetaObject::invokeMethod(
            mainQueue(), [keepAlive = std::move(keepAlive)] {}, Qt::QueuedConnection);
    }
}

void KVSSessionUploadFetcher::resumeFetching()
{
    if (m_isPaused) {
        m_isPaused = false;
        // Resuming asks again for the offset, since the dropped chunk may have been partly
        // received.
        sendQueryForUploadOffsetWithFetcherProperties({});
    }
}

void KVSSessionUploadFetcher::stopFetching()
{
    if (handStopToHomeThread()) {
        return;
    }
    // Evaluated before any teardown, since the steps below change the state it depends on.
    const bool owesCancellation = stopFetchingTriggersCompletionHandler() && takeFirstUserStop();
    dropChunkBeingProduced();
    destroyChunkFetcher();
    // A known upload location means there is a server-side upload to cancel; otherwise the
    // cancellation handler is told directly.
    if (!m_uploadLocationURL.isEmpty()) {
        sendCancelUploadWithFetcherProperties({});
        m_uploadLocationURL.clear();
    } else if (!m_isCancelInFlight && m_cancellationHandler) {
        const CancellationHandler handler = std::exchange(m_cancellationHandler, nullptr); // told once
        invokeOnCallbackQueue(callerQueue(), true, [handler] { handler(nullptr, std::nullopt, std::nullopt); });
    }
    KVSSessionFetcher::stopFetching();
    // The cancelled error goes to the final callback only when an upload was actually underway.
    if (owesCancellation && m_isUploadUnderway) {
        invokeFinalCallbackWithData(std::nullopt, cancelledError(), false);
    }
}

void KVSSessionUploadFetcher::stopFetchReleasingCallbacks(bool shouldReleaseCallbacks)
{
    destroyUploadRetryTimer();
    m_selfInFlight = false;
    KVSSessionFetcher::stopFetchReleasingCallbacks(shouldReleaseCallbacks);
    if (shouldReleaseCallbacks) {
        releaseUploadCallbacks(true);
    }
}

void KVSSessionUploadFetcher::sendCancelUploadWithFetcherProperties(const QVariantMap &properties)
{
    // Set before the fetch begins so a stop during the cancel does not also call the handler
    // directly.
    m_isCancelInFlight = true;
    auto cancelFetcher = uploadFetcherWithProperties(properties, true);
    const QString name = comment().isEmpty() ? QStringLiteral("upload") : comment();
    cancelFetcher->setComment(QStringLiteral("%1 (cancel)").arg(name));
    cancelFetcher->updateRequestValue(kKVSSessionUploadCommandCancel, kKVSSessionUploadCommandHeader);
    // Tracked as in flight so completionRoutedTo accepts its completion and isFetching stays true
    // until it finishes.
    m_fetcherInFlight = cancelFetcher;
    cancelFetcher->beginFetchWithCompletionHandler(
        completionRoutedTo(cancelFetcher, &KVSSessionUploadFetcher::cancelFetcherFinished));
}

void KVSSessionUploadFetcher::cancelFetcherFinished(const std::shared_ptr<KVSSessionFetcher> &fetcher, Data data,
                                                    OptionalError error)
{
    // Cleared only if no other fetcher has replaced it meanwhile.
    if (m_fetcherInFlight == fetcher) {
        m_fetcherInFlight = nullptr;
    }
    // Exchanged so the handler runs at most once, even if a stop also reaches it.
    const CancellationHandler handler = std::exchange(m_cancellationHandler, nullptr);
    if (handler) {
        invokeOnCallbackQueue(callerQueue(), true,
                              [handler, fetcher, data, error] { handler(fetcher.get(), data, error); });
    }
    m_isCancelInFlight = false;
}

KVSSessionFetcher::CompletionHandler
KVSSessionUploadFetcher::completionRoutedTo(const std::shared_ptr<KVSSessionFetcher> &fetcher, FinishedMethod method)
{
    // The fetcher working for the upload keeps it alive, as a plain fetch keeps
    // itself alive, so a caller may let go of an upload it has begun. The fetcher
    // itself is held weakly: it calls this while it is alive.
    std::shared_ptr<KVSSessionUploadFetcher> strong = self();
    std::weak_ptr<KVSSessionFetcher> weakFetcher = fetcher;
    return [strong, weakFetcher, method](Data data, OptionalError error) {
        const auto upload = strong; // the handler may be released while it runs
        const auto finished = weakFetcher.lock();
        if (!finished) {
            return;
        }
        // A fetcher the upload has since replaced or stopped (a query outrun by a
        // pause and resume, a chunk stopped with its completion still owed) must
        // not steer the upload.
        if (finished != upload->m_fetcherInFlight && finished != upload->m_chunkFetcher) {
            return;
        }
        ((*upload).*method)(finished, std::move(data), std::move(error));
    };
}

QObject *KVSSessionUploadFetcher::callerQueue() const
{
    // Falls back from the delegate queue to the callback queue and finally to the main queue, so a
    // queue is always returned.
    QObject *queue = m_delegateCallbackQueue ? m_delegateCallbackQueue.data() : callbackQueue();
    return queue ? queue : mainQueue();
}

bool KVSSessionUploadFetcher::waitForCompletionWithTimeout(double seconds)
{
    return waitWhile(seconds, [this] {
        // Also waits while callback groups are pending, so callbacks already queued have run
        // before this returns.
        return m_selfInFlight || m_fetcherInFlight || m_subdataGenerating || callbackGroupCount() > 0;
    });
}
