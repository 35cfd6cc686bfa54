/*
 * Builds and runs a resumable chunked upload on top of KVSSessionFetcher. The factories build the
 * fetcher through the service when one is given, mark it to use a background session, and set the
 * upload location, MIME type and chunk size. A fresh upload first sends a start request whose
 * headers setupRequestHeaders writes. startFetchFinished then reads the upload status and the
 * upload URL from the response, and beginChunkFetches sends chunks from offset 0, each sized by
 * planChunk. A restarted upload, which already has a location, skips the start request and queries
 * the server for its offset instead.
 */
#include "KVSSessionFetcher/KVSSessionUploadFetcher.h"

#include "KVSSessionFetcher/KVSSessionFetcherService.h"
#include "KVSSessionFetcher/KVSSessionUploadFetcherInternal.h"
#include "KVSSessionFetcher/KVSStandardUserAgentProvider.h"
#include "KVSSessionFetcher/UrlError.h"

#include <QFileInfo>

#include <algorithm>

using namespace tavi::net;
using namespace tavi::net::detail;
using tavi::Error;

// Returns null when the chunk parent is missing or is not an upload fetcher.
std::shared_ptr<KVSSessionUploadFetcher> parentUploadFetcher(const KVSSessionFetcher &fetcher)
{
    return std::dynamic_pointer_cast<KVSSessionUploadFetcher>(fetcher.uploadFetcherChunkParent());
}

KVSSessionUploadFetcher::KVSSessionUploadFetcher(std::optional<UrlRequest> request,
                                                 std::optional<UrlSessionConfiguration> configuration)
    : KVSSessionFetcher(std::move(request), std::move(configuration))
{
}

KVSSessionUploadFetcher::~KVSSessionUploadFetcher() = default;

std::shared_ptr<KVSSessionUploadFetcher>
KVSSessionUploadFetcher::uploadFetcherWithRequest(const std::optional<UrlRequest> &request,
                                                  const std::shared_ptr<KVSSessionFetcherService> &fetcherService)
{
    std::shared_ptr<KVSSessionUploadFetcher> fetcher;
    const auto make = [](const std::optional<UrlRequest> &r, const std::optional<UrlSessionConfiguration> &c) {
        return std::shared_ptr<KVSSessionUploadFetcher>(new KVSSessionUploadFetcher(r, c));
    };
    // With both a service and a request, the service builds the fetcher through the factory given
    // here; otherwise the fetcher is built on its own.
    if (fetcherService && request) {
        // static_pointer_cast is valid only because the factory passed here always returns a
        // KVSSessionUploadFetcher.
        fetcher = std::static_pointer_cast<KVSSessionUploadFetcher>(fetcherService->fetcherWithRequest(
            *request,
            [make](const UrlRequest &r, const std::optional<UrlSessionConfiguration> &c) { return make(r, c); }));
    } else {
        fetcher = make(request, std::nullopt);
    }
    fetcher->setUseBackgroundSession(true);
    return fetcher;
}

std::shared_ptr<KVSSessionUploadFetcher>
KVSSessionUploadFetcher::uploadFetcherWithRequest(const UrlRequest &request, const QString &uploadMIMEType,
                                                  qint64 chunkSize,
                                                  const std::shared_ptr<KVSSessionFetcherService> &fetcherService)
{
    auto fetcher = uploadFetcherWithRequest(std::optional(request), fetcherService);
    // An empty location leaves m_isRestartedUpload false, so this upload begins with a start
    // request.
    fetcher->setLocationURL(QUrl(), uploadMIMEType, chunkSize, true);
    return fetcher;
}

std::shared_ptr<KVSSessionUploadFetcher> KVSSessionUploadFetcher::uploadFetcherWithLocation(
    const QUrl &uploadLocationURL, const QString &uploadMIMEType, qint64 chunkSize,
    const std::shared_ptr<KVSSessionFetcherService> &fetcherService, bool allowsCellularAccess)
{
    std::shared_ptr<KVSSessionUploadFetcher> fetcher;
    if (fetcherService) {
        // A restarted upload has no request of its own, yet it belongs to the
        // service and takes every default the service gives its fetchers: the
        // service makes it from the location and the request is dropped.
        fetcher = std::static_pointer_cast<KVSSessionUploadFetcher>(fetcherService->fetcherWithRequest(
            UrlRequest(uploadLocationURL), [](const UrlRequest &, const std::optional<UrlSessionConfiguration> &c) {
                return std::shared_ptr<KVSSessionUploadFetcher>(new KVSSessionUploadFetcher(std::nullopt, c));
            }));
        fetcher->setUseBackgroundSession(true);
    } else {
        // Without a service, the fetcher has no request, and setLocationURL below supplies the
        // location.
        fetcher = uploadFetcherWithRequest(std::nullopt, nullptr);
    }
    fetcher->setLocationURL(uploadLocationURL, uploadMIMEType, chunkSize, allowsCellularAccess);
    return fetcher;
}

void KVSSessionUploadFetcher::setLocationURL(const QUrl &location, const QString &uploadMIMEType, qint64 chunkSize,
                                             bool allowsCellularAccess)
{
    m_uploadLocationURL = location;
    m_uploadMIMEType = uploadMIMEType;
    m_chunkSize = chunkSize;
    m_allowsCellularAccess = allowsCellularAccess;
    // Any old length and chunk status are reset, so the new location starts from scratch.
    m_uploadFileLength = kUploadLengthUnknown;
    m_recentChunkStatusCode = -1;
    // A non-empty location marks the upload as restarted, which makes the begin step query the
    // offset instead of sending a start request.
    m_isRestartedUpload = !location.isEmpty();
}

int KVSSessionUploadFetcher::uploadStatusFromResponseHeaders(const std::optional<ResponseHeaders> &headers)
{
    // The header is trimmed and compared without case; a missing or unrecognised value gives
    // kStatusUnknown.
    const QByteArray status = headerValue(headers, kKVSSessionUploadStatusHeader).value_or(QByteArray()).trimmed();
    if (status.compare("active", Qt::CaseInsensitive) == 0) {
        return kStatusActive;
    }
    if (status.compare("final", Qt::CaseInsensitive) == 0) {
        return kStatusFinal;
    }
    if (status.compare("cancelled", Qt::CaseInsensitive) == 0) {
        return kStatusCancelled;
    }
    return kStatusUnknown;
}

KVSSessionUploadFetcher::ChunkPlan KVSSessionUploadFetcher::planChunk(qint64 offset, qint64 fullUploadLength,
                                                                      qint64 chunkSize, qint64 granularity,
                                                                      bool isWholeFileUpload)
{
    // A size of 0 or less would send empty chunks for ever: it means "no limit".
    qint64 size = chunkSize > 0 ? chunkSize : kMaxChunkSize;
    if (!isWholeFileUpload) {
        // Only a whole-file upload may use a chunk larger than kMaxChunkSize.
        size = std::min(size, kMaxChunkSize);
    }
    if (granularity > 0) {
        // The size is rounded down to a multiple of the granularity, or raised to one granule. For
        // example, with a granularity of 256, a size of 1000 becomes 768 and a size of 100 becomes
        // 256. The offset is also rounded down, unless the length is known and the offset is at or
        // past the end.
        size = size >= granularity ? size - size % granularity : granularity;
        if (fullUploadLength < 0 || offset < fullUploadLength) {
            offset -= offset % granularity;
        }
    }
    ChunkPlan plan;
    plan.offset = offset;
    const qint64 remaining = fullUploadLength - offset;
    // When what remains fits in one chunk plus kFinalChunkTailBytes, the chunk takes all of it.
    // Zero bytes left sends only a finalize command. With an unknown length (negative), every
    // chunk is a plain upload of the planned size.
    if (fullUploadLength >= 0 && remaining < size + kFinalChunkTailBytes) {
        plan.length = std::max<qint64>(0, remaining);
        plan.command = plan.length == 0 ? kKVSSessionUploadCommandFinalize : kKVSSessionUploadCommandUploadFinalize;
    } else {
        plan.length = size;
        plan.command = kKVSSessionUploadCommandUpload;
    }
    return plan;
}

// ---- Body ----

void KVSSessionUploadFetcher::setupRequestHeaders()
{
    auto request = this->request();
    if (!request) {
        return;
    }
    // setValue takes the value first and the header name second.
    request->setValue(kKVSSessionUploadProtocolResumable, kKVSSessionUploadProtocolHeader);
    request->setValue(kKVSSessionUploadCommandStart, kKVSSessionUploadCommandHeader);
    request->setValue(m_uploadMIMEType.toUtf8(), kKVSSessionUploadContentTypeHeader);
    const qint64 full = fullUploadLength();
    // An unknown length is left out rather than announced as -1.
    request->setValue(full >= 0 ? std::optional(QByteArray::number(full)) : std::nullopt,
                      kKVSSessionUploadContentLengthHeader);
    // An empty method or GET becomes POST; any other method is kept.
    if (request->httpMethod.isEmpty() || request->httpMethod.compare("GET", Qt::CaseInsensitive) == 0) {
        request->httpMethod = "POST";
    }
    const QByteArray userAgent = request->value("User-Agent").value_or(QByteArray());
    // The marker is appended only once. An empty User-Agent is replaced first by the standard one.
    if (!userAgent.contains(kKVSSessionUploadUserAgentMarker)) {
        QByteArray base = userAgent;
        if (base.isEmpty()) {
            base = KVSStandardUserAgentProvider().userAgent().toUtf8();
        }
        request->setValue(base + ' ' + kKVSSessionUploadUserAgentMarker, "User-Agent");
    }
    // The edits were made on the value that request() returned, and they take effect only once
    // written back here.
    setRequest(request);
}

void KVSSessionUploadFetcher::setUploadData(const Data &data)
{
    // The headers are rebuilt only when the data actually changes.
    const bool changed = data != m_uploadData;
    m_uploadData = data;
    if (changed) {
        setupRequestHeaders();
    }
}

void KVSSessionUploadFetcher::setUploadFileHandle(std::shared_ptr<QIODevice> handle)
{
    const bool changed = handle != m_uploadFileHandle;
    m_uploadFileHandle = std::move(handle);
    if (changed) {
        setupRequestHeaders();
    }
}

void KVSSessionUploadFetcher::setUploadFileURL(const QString &path)
{
    const bool changed = path != m_uploadFileURL;
    m_uploadFileURL = path;
    if (changed) {
        setupRequestHeaders();
    }
}

void KVSSessionUploadFetcher::setUploadDataLength(qint64 length, DataProvider provider)
{
    m_uploadDataProvider = std::move(provider);
    m_uploadFileLength = length;
    // The length is always rebuilt into the headers here, even if it has not changed.
    setupRequestHeaders();
}

void KVSSessionUploadFetcher::setUploadFileLength(qint64 length)
{
    // Only the first known length is kept; later calls are ignored once a length is set.
    if (m_uploadFileLength == kUploadLengthUnknown && length != kUploadLengthUnknown) {
        m_uploadFileLength = length;
    }
}

// The length is taken, in order of precedence, from the upload data, the recorded length, the
// handle, then the provider, then the file path. A handle's size is read only when it is not
// sequential. The handle's size and the file's size are cached in m_uploadFileLength, and a path
// that is not a file gives 0.
qint64 KVSSessionUploadFetcher::fullUploadLength()
{
    if (m_uploadData) {
        return m_uploadData->size();
    }
    if (m_uploadFileLength != kUploadLengthUnknown) {
        return m_uploadFileLength;
    }
    if (m_uploadFileHandle) {
        if (!m_uploadFileHandle->isSequential()) {
            m_uploadFileLength = m_uploadFileHandle->size();
        }
        return m_uploadFileLength;
    }
    if (m_uploadDataProvider) {
        return kUploadLengthUnknown;
    }
    if (!m_uploadFileURL.isEmpty()) {
        const QFileInfo info(m_uploadFileURL);
        m_uploadFileLength = info.isFile() ? info.size() : 0;
        return m_uploadFileLength;
    }
    return kUploadLengthUnknown;
}

void KVSSessionUploadFetcher::setMaxUploadRetryInterval(double seconds)
{
    // A value of 0 or less restores the default.
    m_maxUploadRetryInterval = seconds > 0 ? seconds : kDefaultMaxUploadRetryInterval;
}

void KVSSessionUploadFetcher::setMinUploadRetryInterval(double seconds)
{
    m_minUploadRetryInterval = seconds > 0 ? seconds : kDefaultMinUploadRetryInterval;
}

// ---- Beginning ----

void KVSSessionUploadFetcher::beginFetchWithCompletionHandler(CompletionHandler handler)
{
    // A second begin is refused while the upload runs, while it is paused, and after it has ended.
    if (isFetching() || m_delegateCompletionHandler || m_isUploadUnderway || m_uploadHasEnded ||
        userStoppedFetching()) {
        // One upload per fetcher, also while it is paused (whether or not its
        // first caller wanted to hear of its end) and after it ended: the second
        // caller hears of its mistake, the running upload and its caller are
        // left alone.
        const auto running = request();
        const QString url = running && !running->url.isEmpty() ? running->url.toString(QUrl::FullyEncoded)
                                                               : QStringLiteral("(missing URL)");
        const Error error(kKVSSessionFetcherErrorDomain, KVSSessionFetcherErrorDownloadFailed,
                          {{kNSURLErrorFailingURLStringErrorKey, url}});
        // The error goes to the callback queue, or to the main queue when none is set; a null
        // handler is skipped.
        QObject *queue = callbackQueue() ? callbackQueue() : mainQueue();
        if (handler) {
            QMetaObject::invokeMethod(
                queue, [handler, error] { handler(std::nullopt, error); }, Qt::QueuedConnection);
        }
        return;
    }
    const auto start = request();
    m_initialBodyLength = bodyData() ? bodyData()->size() : (start && start->httpBody ? start->httpBody->size() : 0);
    // Any retry setting that is still 0 or less falls back to its default before the upload
    // starts.
    if (m_minUploadRetryInterval <= 0) {
        m_minUploadRetryInterval = kDefaultMinUploadRetryInterval;
    }
    if (m_maxUploadRetryInterval <= 0) {
        m_maxUploadRetryInterval = kDefaultMaxUploadRetryInterval;
    }
    if (m_uploadRetryFactor <= 0) {
        m_uploadRetryFactor = kDefaultUploadRetryFactor;
    }
    m_delegateCallbackQueue = callbackQueue();
    m_delegateCompletionHandler = std::move(handler);
    m_isUploadUnderway = true;
    // A fresh upload first runs the start request as a plain fetch of this same fetcher.
    if (!m_isRestartedUpload) {
        m_fetcherInFlight = nullptr;
        std::weak_ptr<KVSSessionUploadFetcher> weak = self();
        // Called on the caller's queue; the upload goes on from the main thread.
        KVSSessionFetcher::beginFetchWithCompletionHandler(
            deliveredOn(mainQueue(), CompletionHandler([weak](Data data, OptionalError error) {
                            if (const auto upload = weak.lock()) {
                                upload->startFetchFinished(std::move(data), std::move(error));
                            }
                        })));
        // Set after the base begin, which refuses a fetcher that already runs.
        m_selfInFlight = true;
        return;
    }
    // A paused restarted upload waits, and its offset query is not sent yet.
    if (!m_isPaused) {
        sendQueryForUploadOffsetWithFetcherProperties({});
    }
}

void KVSSessionUploadFetcher::beginFetchForRetry()
{
    const auto start = request();
    m_initialBodyLength = bodyData() ? bodyData()->size() : (start && start->httpBody ? start->httpBody->size() : 0);
    // m_selfInFlight is set before the base retry, matching the order used in the first begin.
    m_selfInFlight = true;
    KVSSessionFetcher::beginFetchForRetry();
}

void KVSSessionUploadFetcher::startFetchFinished(Data data, OptionalError error)
{
    m_selfInFlight = false;
    if (m_isRestartedUpload || isUsingTestBlock()) {
        if (isUsingTestBlock()) {
            std::weak_ptr<KVSSessionUploadFetcher> weak = self();
            m_subdataGenerating = true;
            // The strong self-reference keeps the fetcher alive while the chunk data is being
            // generated.
            m_selfWhileProducing = self();
            // Under a test block, the full body is generated once and the result is discarded; the
            // start fetch's data and error then finish the upload on the main queue.
            generateChunkSubdataWithOffset(0, fullUploadLength(), [weak, data, error](Data, qint64, OptionalError) {
                QMetaObject::invokeMethod(
                    mainQueue(),
                    [weak, data, error] {
                        if (const auto upload = weak.lock()) {
                            upload->m_subdataGenerating = false;
                            upload->m_selfWhileProducing.reset();
                            upload->invokeFinalCallbackWithData(data, error, true);
                        }
                    },
                    Qt::QueuedConnection);
            });
            return;
        }
        invokeFinalCallbackWithData(data, error, true);
        return;
    }
    if (error) {
        invokeFinalCallbackWithData(std::nullopt, error, true);
        return;
    }
    beginChunkFetches();
}

void KVSSessionUploadFetcher::beginChunkFetches()
{
    const auto headers = KVSSessionFetcher::responseHeaders();
    const int status = uploadStatusFromResponseHeaders(headers);
    const QByteArray location = headerValue(headers, kKVSSessionUploadURLHeader).value_or(QByteArray()).trimmed();
    const QUrl base = request() ? request()->url : QUrl();
    // A relative upload URL is resolved against the start request's URL; strict parsing makes a
    // malformed header give an invalid URL.
    const QUrl locationURL = location.isEmpty() ? QUrl() : base.resolved(QUrl::fromEncoded(location, QUrl::StrictMode));
    // A final or cancelled status, or no usable upload URL, ends the upload with a protocol error
    // built from the downloaded data.
    if (status == kStatusFinal || status == kStatusCancelled || !locationURL.isValid() || locationURL.isEmpty()) {
        invokeFinalCallbackWithData(std::nullopt, protocolError(downloadedData()), true);
        return;
    }
    m_uploadGranularity = granularityFrom(headers);
    m_uploadLocationURL = locationURL;
    postNotification(kKVSSessionFetcherUploadLocationObtainedNotification);
    // The start request's body counts as already sent.
    m_initialBodySent = m_initialBodyLength;
    if (!m_isPaused) {
        // Chunks start at offset 0 unless the upload is paused.
        uploadNextChunkWithOffset(0, {});
    }
}
