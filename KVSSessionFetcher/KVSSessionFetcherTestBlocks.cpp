/*
 * Runs fetches through a test block instead of the network. A process-wide block is stored behind
 * a mutex. simulateFetchForTestBlock hands the fetcher's own block an answer callback that is
 * delivered on the session delegate queue. An empty answer makes the real task resume. Any other
 * answer gathers the request body from a stream provider, from the body data or from the body
 * file. simulateDataCallbacksForTestBlockWithBodyData then replays the redirect, challenge,
 * response, progress, data and cache callbacks before finishing on the main queue. Each queued
 * step checks that m_sessionTask is still the task it started with.
 */
#include "KVSSessionFetcher/KVSSessionFetcherInternal.h"
#include "KVSSessionFetcher/UrlError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

using namespace tavi::net;
using namespace tavi::net::detail;
using tavi::Error;

namespace {

// Function-local statics are created on first use, and C++ makes that first initialisation
// thread-safe.
std::mutex &globalTestBlockLock()
{
    static std::mutex lock;
    return lock;
}

KVSSessionFetcher::TestBlock &globalTestBlockStorage()
{
    static KVSSessionFetcher::TestBlock block;
    return block;
}

} // namespace

// ---- Test blocks ----

void KVSSessionFetcher::setGlobalTestBlock(TestBlock block)
{
    std::lock_guard lock(globalTestBlockLock());
    globalTestBlockStorage() = std::move(block);
}

KVSSessionFetcher::TestBlock KVSSessionFetcher::globalTestBlock()
{
    std::lock_guard lock(globalTestBlockLock());
    // Returns a copy taken under the lock, so the caller uses the block without holding the lock.
    return globalTestBlockStorage();
}

void KVSSessionFetcher::simulateFetchForTestBlock()
{
    // The block is copied, so a change to m_testBlock during the call cannot affect the block that
    // is running.
    const TestBlock block = m_testBlock;
    // The answer holds only a weak reference, so an answer that arrives after the fetcher is
    // destroyed is dropped.
    std::weak_ptr<KVSSessionFetcher> weak = shared_from_this();
    block(*this, deliveredOn(
                     m_sessionDelegateQueue,
                     TestResponse([weak](std::optional<UrlResponse> response, Data responseData, OptionalError error) {
                         if (const auto fetcher = weak.lock()) {
                             fetcher->testBlockAnswered(std::move(response), std::move(responseData), std::move(error));
                         }
                     })));
}

void KVSSessionFetcher::testBlockAnswered(std::optional<UrlResponse> response, Data responseData, OptionalError error)
{
    // An answer with no response, no data and no error means the block declines. The test block is
    // then cleared and the real task runs.
    if (!response && !responseData && !error) {
        m_testBlock = nullptr;
        m_isUsingTestBlock = false;
        if (m_sessionTask) {
            // The simulated mark is cleared before resume(), so the resumed task is treated as a
            // real one.
            m_sessionTask->setProperty(kSimulatedTaskProperty, false);
            m_sessionTask->resume();
        }
        return;
    }
    std::weak_ptr<KVSSessionFetcher> weak = shared_from_this();
    // The task is held weakly, so later steps can compare identity without keeping the old task
    // alive.
    std::weak_ptr<UrlSessionTask> simulated = m_sessionTask;
    if (const auto provider = m_bodyStreamProvider) {
        // The simulated body is what the stream gives, read to its end.
        const auto read = deliveredOn(
            m_sessionDelegateQueue,
            BodyStreamAnswer([weak, simulated, response, responseData, error](std::shared_ptr<QIODevice> device) {
                const auto fetcher = weak.lock();
                // The stream is ignored if the fetcher is gone or has moved on to another task.
                if (!fetcher || !fetcher->m_sessionTask || fetcher->m_sessionTask != simulated.lock()) {
                    return;
                }
                OptionalError outcome = error;
                Data streamed;
                // A device that is already open is used as it is; otherwise it is opened
                // read-only.
                if (device && (device->isOpen() || device->open(QIODevice::ReadOnly)) && device->isReadable()) {
                    streamed = device->readAll();
                    device->close();
                } else {
                    // A missing or unreadable device replaces the block's error with an
                    // exhausted-body-stream error for the request URL.
                    outcome = urlError(kUrlErrorRequestBodyStreamExhausted,
                                       fetcher->m_request ? fetcher->m_request->url : QUrl(),
                                       QStringLiteral("No body stream was given for the upload."));
                }
                fetcher->simulateDataCallbacksForTestBlockWithBodyData(streamed, response, responseData, outcome);
            }));
        // The provider is called on the callback queue, and its answer comes back on the session
        // delegate queue.
        invokeOnCallbackQueueUnlessStopped([provider, read] { provider(read); });
        return;
    }
    Data body = m_bodyData;
    if (!m_bodyFileURL.isEmpty()) {
        QFile file(m_bodyFileURL);
        // The isFile check means a directory or a missing path falls to the error branch.
        const bool opened = QFileInfo(m_bodyFileURL).isFile() && file.open(QIODevice::ReadOnly);
        const QByteArray contents = opened ? file.readAll() : QByteArray();
        if (opened && file.error() == QFileDevice::NoError) {
            body = contents;
        } else {
            // The error code differs depending on whether the file exists but could not be read,
            // or does not exist at all.
            error = Error(kNSCocoaErrorDomain, file.exists() ? 257 : kFileReadNoSuchFileError,
                          {{Error::localizedDescriptionKey, file.errorString()}});
        }
    }
    // Delivery is queued, so the simulated callbacks begin only after the current call returns.
    QMetaObject::invokeMethod(
        delegateQueue(),
        [weak, simulated, body, response, responseData, error] {
            const auto fetcher = weak.lock();
            // A stop or a retry in between ends this simulated attempt.
            if (fetcher && fetcher->m_sessionTask && fetcher->m_sessionTask == simulated.lock()) {
                fetcher->simulateDataCallbacksForTestBlockWithBodyData(body, response, responseData, error);
            }
        },
        Qt::QueuedConnection);
}

void KVSSessionFetcher::simulateDataCallbacksForTestBlockWithBodyData(Data bodyData,
                                                                      std::optional<UrlResponse> response,
                                                                      Data responseData, OptionalError error)
{
    const auto self = shared_from_this();
    const UrlRequest request = m_request.value_or(UrlRequest());
    // Answers that the simulated callbacks give are accepted and then discarded.
    const auto noAnswer = [](auto &&...) {};
    if (const auto block = m_willRedirectBlock) {
        const UrlResponse shown = response.value_or(UrlResponse());
        invokeOnCallbackQueueAfterUserStopped(true,
                                              [block, shown, request, noAnswer] { block(shown, request, noAnswer); });
    }
    if (const auto block = m_challengeBlock) {
        // The challenge is built from the request URL with HTTP Basic as its method; QUrl::port()
        // gives -1 when the URL has no port.
        AuthenticationChallenge challenge;
        challenge.protectionSpace.host = request.url.host();
        challenge.protectionSpace.port = request.url.port();
        challenge.protectionSpace.protocol = request.url.scheme();
        challenge.protectionSpace.authenticationMethod = kAuthenticationMethodHTTPBasic;
        invokeOnCallbackQueueAfterUserStopped(
            true, [self, block, challenge, noAnswer] { block(*self, challenge, noAnswer); });
    }
    if (response && m_didReceiveResponseBlock) {
        const auto block = m_didReceiveResponseBlock;
        const UrlResponse given = *response;
        invokeOnCallbackQueueAfterUserStopped(true, [block, given, noAnswer] { block(given, noAnswer); });
    }
    if (const auto block = m_sendProgressBlock) {
        // An empty body gives length 0, which produces no send-progress reports.
        simulateByteTransferReportWithDataLength(bodyData ? bodyData->size() : 0, block);
    }
    const QByteArray received = responseData.value_or(QByteArray());
    if (!m_destinationFileURL.isEmpty()) {
        if (const auto block = m_downloadProgressBlock) {
            simulateByteTransferReportWithDataLength(received.size(), block);
        }
        // QSaveFile writes to a temporary file and replaces the destination only on commit(). The
        // mkpath call creates any missing parent folders first.
        QSaveFile out(m_destinationFileURL);
        const bool written = QDir().mkpath(QFileInfo(m_destinationFileURL).absolutePath()) &&
                             out.open(QIODevice::WriteOnly) && out.write(received) == received.size() && out.commit();
        if (!written) {
            error = Error(kNSCocoaErrorDomain, 4, {{Error::localizedDescriptionKey, out.errorString()}});
        }
    } else {
        // Empty response data sends no piece callbacks. Each piece goes to the accumulator and to
        // the progress block when either is set.
        if (!received.isEmpty() && (m_receivedProgressBlock || m_accumulateDataBlock)) {
            const auto accumulate = m_accumulateDataBlock;
            const auto progress = m_receivedProgressBlock;
            simulateByteTransferWithData(
                received, [accumulate, progress](const QByteArray &piece, qint64 length, qint64 soFar, qint64) {
                    if (accumulate) {
                        accumulate(piece);
                    }
                    if (progress) {
                        progress(length, soFar);
                    }
                });
        }
        // When an accumulator receives the data, m_downloadedData is not set.
        if (!m_accumulateDataBlock) {
            m_downloadedData = responseData;
        }
        if (const auto block = m_willCacheURLResponseBlock) {
            const CachedUrlResponse offered{response.value_or(UrlResponse()), received};
            invokeOnCallbackQueueAfterUserStopped(true, [block, offered] { block(offered, [](auto) {}); });
        }
    }
    m_response = response;
    std::weak_ptr<UrlSessionTask> simulated = m_sessionTask;
    // Finishing is queued on the main queue after every callback above has been queued.
    QMetaObject::invokeMethod(
        mainQueue(),
        [self, simulated, error] {
            if (!self->m_sessionTask || self->m_sessionTask != simulated.lock()) {
                return;
            }
            // Only an HTTP status between 200 and 399 is no failure; a file error of
            // code 257 or 260 still is one.
            const bool failed =
                error && (error->domain != kKVSSessionFetcherStatusDomain || error->code < 200 || error->code > 399);
            if (failed) {
                std::weak_ptr<KVSSessionFetcher> weak = self;
                // The retry decision comes back through a callback and then goes to
                // finishWithError; the weak reference skips it if the fetcher is gone.
                self->shouldRetryNowForStatus(int(error->code), error, false, [weak, error](bool shouldRetry) {
                    if (const auto fetcher = weak.lock()) {
                        fetcher->finishWithError(error, shouldRetry);
                    }
                });
                return;
            }
            self->finishWithError(std::nullopt, false);
        },
        Qt::QueuedConnection);
}

void KVSSessionFetcher::simulateByteTransferReportWithDataLength(qint64 length, ByteTransferReport block)
{
    if (!block) {
        return;
    }
    // The length is split into pieces of about a third. For 10 bytes, the piece size is 10/3+1 =
    // 4, giving reports (4,4,10), (4,8,10) and then (2,10,10). A length of 0 gives no reports.
    qint64 piece = length / 3 + 1;
    for (qint64 offset = 0; offset < length;) {
        piece = std::min(piece, length - offset);
        offset += piece;
        // Each report is queued separately with its own piece size and running offset.
        invokeOnCallbackQueueUnlessStopped([block, piece, offset, length] { block(piece, offset, length); });
    }
}

void KVSSessionFetcher::simulateByteTransferWithData(const QByteArray &data, ByteTransferPieces block)
{
    if (!block) {
        return;
    }
    const qint64 length = data.size();
    // The chunk count is raised to at least 1, so the division below never divides by zero.
    const qint64 count = std::max(1U, m_testBlockAccumulateDataChunkCount);
    // The +1 keeps each piece non-empty. For example, 10 bytes with a count of 3 gives pieces of
    // 4, 4 and 2, while a count of 5 gives 3, 3, 3 and 1.
    const qint64 pieceSize = length / count + 1;
    for (qint64 offset = 0; offset < length;) {
        const qint64 size = std::min(pieceSize, length - offset);
        const QByteArray piece = data.mid(offset, size);
        offset += size;
        invokeOnCallbackQueueUnlessStopped(
            [block, piece, size, offset, length] { block(piece, size, offset, length); });
    }
}
