#include "KVSSessionFetcher/KVSSessionUploadFetcher.h"

#include "KVSSessionFetcher/KVSSessionFetcherService.h"
#include "KVSSessionFetcher/KVSStandardUserAgentProvider.h"
#include "KVSSessionFetcher/UrlError.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThreadPool>
#include <QUuid>

#include <algorithm>
#include <cmath>
#include <mutex>

using namespace tavi::net;
using tavi::Error;

namespace {

QObject *mainQueue()
{
    return QCoreApplication::instance();
}

std::optional<QByteArray> headerValue(const std::optional<KVSSessionUploadFetcher::ResponseHeaders> &headers,
                                      QByteArrayView name)
{
    if (!headers) {
        return std::nullopt;
    }
    for (const auto &[key, value] : *headers) {
        if (QByteArrayView(key).compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return std::nullopt;
}

// Plain decimal digits only: a sign, a space or a fraction is no byte count.
std::optional<qint64> strictCount(const QByteArray &text)
{
    const QByteArray trimmed = text.trimmed();
    if (trimmed.isEmpty() || trimmed.size() > 18) {
        return std::nullopt;
    }
    for (const char c : trimmed) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    return trimmed.toLongLong();
}

QByteArray uploadCommandOf(const KVSSessionFetcher &fetcher)
{
    const auto request = fetcher.request();
    return request ? request->value(kKVSSessionUploadCommandHeader).value_or(QByteArray()) : QByteArray();
}

qint64 contentLengthOf(const KVSSessionFetcher &fetcher)
{
    const auto request = fetcher.request();
    const auto value = request ? request->value("Content-Length") : std::nullopt;
    return value ? strictCount(*value).value_or(-1) : -1;
}

struct ProducedChunk
{
    KVSSessionFetcher::Data data;
    qint64 length = KVSSessionUploadFetcher::kUploadLengthUnknown;
    KVSSessionFetcher::OptionalError error;
};

} // namespace

// The file a chunk is sent from; gone when the chunk is, however the upload ends.
struct KVSSessionUploadFetcher::TemporaryChunkFile
{
    QString path;
    TemporaryChunkFile() = default;
    TemporaryChunkFile(const TemporaryChunkFile &) = delete;
    TemporaryChunkFile &operator=(const TemporaryChunkFile &) = delete;
    ~TemporaryChunkFile()
    {
        if (!path.isEmpty()) {
            QFile::remove(path);
        }
    }
};

std::shared_ptr<KVSSessionUploadFetcher> parentUploadFetcher(const KVSSessionFetcher &fetcher)
{
    return std::dynamic_pointer_cast<KVSSessionUploadFetcher>(fetcher.uploadFetcherChunkParent());
}

KVSSessionUploadFetcher::KVSSessionUploadFetcher(std::optional<UrlRequest> request,
                                                 std::optional<UrlSessionConfiguration> configuration)
    : KVSSessionFetcher(std::move(request), std::move(configuration))
{
}

KVSSessionUploadFetcher::~KVSSessionUploadFetcher()
{
    if (m_uploadRetryTimer) {
        m_uploadRetryTimer->disconnect();
    }
}

std::shared_ptr<KVSSessionUploadFetcher> KVSSessionUploadFetcher::uploadFetcherWithRequest(
    const std::optional<UrlRequest> &request, const std::shared_ptr<KVSSessionFetcherService> &fetcherService)
{
    std::shared_ptr<KVSSessionUploadFetcher> fetcher;
    const auto make = [](const std::optional<UrlRequest> &r, const std::optional<UrlSessionConfiguration> &c) {
        return std::shared_ptr<KVSSessionUploadFetcher>(new KVSSessionUploadFetcher(r, c));
    };
    if (fetcherService && request) {
        fetcher = std::static_pointer_cast<KVSSessionUploadFetcher>(fetcherService->fetcherWithRequest(
            *request, [make](const UrlRequest &r, const std::optional<UrlSessionConfiguration> &c) { return make(r, c); }));
    } else {
        fetcher = make(request, std::nullopt);
    }
    fetcher->setUseBackgroundSession(true);
    return fetcher;
}

std::shared_ptr<KVSSessionUploadFetcher> KVSSessionUploadFetcher::uploadFetcherWithRequest(
    const UrlRequest &request, const QString &uploadMIMEType, qint64 chunkSize,
    const std::shared_ptr<KVSSessionFetcherService> &fetcherService)
{
    auto fetcher = uploadFetcherWithRequest(std::optional(request), fetcherService);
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
    m_uploadFileLength = kUploadLengthUnknown;
    m_recentChunkStatusCode = -1;
    m_isRestartedUpload = !location.isEmpty();
}

int KVSSessionUploadFetcher::uploadStatusFromResponseHeaders(const std::optional<ResponseHeaders> &headers)
{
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
        size = std::min(size, kMaxChunkSize);
    }
    if (granularity > 0) {
        size = size >= granularity ? size - size % granularity : granularity;
        if (fullUploadLength < 0 || offset < fullUploadLength) {
            offset -= offset % granularity;
        }
    }
    ChunkPlan plan;
    plan.offset = offset;
    const qint64 remaining = fullUploadLength - offset;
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
    request->setValue(kKVSSessionUploadProtocolResumable, kKVSSessionUploadProtocolHeader);
    request->setValue(kKVSSessionUploadCommandStart, kKVSSessionUploadCommandHeader);
    request->setValue(m_uploadMIMEType.toUtf8(), kKVSSessionUploadContentTypeHeader);
    const qint64 full = fullUploadLength();
    // An unknown length is left out rather than announced as -1.
    request->setValue(full >= 0 ? std::optional(QByteArray::number(full)) : std::nullopt,
                      kKVSSessionUploadContentLengthHeader);
    if (request->httpMethod.isEmpty() || request->httpMethod.compare("GET", Qt::CaseInsensitive) == 0) {
        request->httpMethod = "POST";
    }
    const QByteArray userAgent = request->value("User-Agent").value_or(QByteArray());
    if (!userAgent.contains(kKVSSessionUploadUserAgentMarker)) {
        QByteArray base = userAgent;
        if (base.isEmpty()) {
            base = KVSStandardUserAgentProvider().userAgent().toUtf8();
        }
        request->setValue(base + ' ' + kKVSSessionUploadUserAgentMarker, "User-Agent");
    }
    setRequest(request);
}

void KVSSessionUploadFetcher::setUploadData(const Data &data)
{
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
    setupRequestHeaders();
}

void KVSSessionUploadFetcher::setUploadFileLength(qint64 length)
{
    if (m_uploadFileLength == kUploadLengthUnknown && length != kUploadLengthUnknown) {
        m_uploadFileLength = length;
    }
}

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
    m_maxUploadRetryInterval = seconds > 0 ? seconds : kDefaultMaxUploadRetryInterval;
}

void KVSSessionUploadFetcher::setMinUploadRetryInterval(double seconds)
{
    m_minUploadRetryInterval = seconds > 0 ? seconds : kDefaultMinUploadRetryInterval;
}

// ---- Beginning ----

void KVSSessionUploadFetcher::beginFetchWithCompletionHandler(CompletionHandler handler)
{
    if (isFetching() || m_delegateCompletionHandler) {
        // One upload per fetcher, also while it is paused: the second caller hears
        // of its mistake, the running upload and its caller are left alone.
        const auto running = request();
        const QString url = running && !running->url.isEmpty() ? running->url.toString(QUrl::FullyEncoded)
                                                               : QStringLiteral("(missing URL)");
        const Error error(kKVSSessionFetcherErrorDomain, KVSSessionFetcherErrorDownloadFailed,
                          {{kNSURLErrorFailingURLStringErrorKey, url}});
        QObject *queue = callbackQueue() ? callbackQueue() : mainQueue();
        if (handler) {
            QMetaObject::invokeMethod(queue, [handler, error] { handler(std::nullopt, error); }, Qt::QueuedConnection);
        }
        return;
    }
    const auto start = request();
    m_initialBodyLength = bodyData() ? bodyData()->size() : (start && start->httpBody ? start->httpBody->size() : 0);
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
    if (!m_isRestartedUpload) {
        m_fetcherInFlight = nullptr;
        std::weak_ptr<KVSSessionUploadFetcher> weak = self();
        KVSSessionFetcher::beginFetchWithCompletionHandler([weak](Data data, OptionalError error) {
            if (const auto upload = weak.lock()) {
                upload->startFetchFinished(std::move(data), std::move(error));
            }
        });
        // Set after the base begin, which refuses a fetcher that already runs.
        m_selfInFlight = true;
        return;
    }
    if (!m_isPaused) {
        sendQueryForUploadOffsetWithFetcherProperties({});
    }
}

void KVSSessionUploadFetcher::beginFetchForRetry()
{
    const auto start = request();
    m_initialBodyLength = bodyData() ? bodyData()->size() : (start && start->httpBody ? start->httpBody->size() : 0);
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
            m_selfWhileProducing = self();
            generateChunkSubdataWithOffset(0, fullUploadLength(), [weak, data, error](Data, qint64, OptionalError) {
                QMetaObject::invokeMethod(mainQueue(), [weak, data, error] {
                    if (const auto upload = weak.lock()) {
                        upload->m_subdataGenerating = false;
                        upload->m_selfWhileProducing.reset();
                        upload->invokeFinalCallbackWithData(data, error, true);
                    }
                }, Qt::QueuedConnection);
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
    const QUrl locationURL = location.isEmpty() ? QUrl() : base.resolved(QUrl::fromEncoded(location, QUrl::StrictMode));
    if (status == kStatusFinal || status == kStatusCancelled || !locationURL.isValid() || locationURL.isEmpty()) {
        invokeFinalCallbackWithData(std::nullopt, protocolError(downloadedData()), true);
        return;
    }
    m_uploadGranularity = granularityFrom(headers);
    m_uploadLocationURL = locationURL;
    postNotification(kKVSSessionFetcherUploadLocationObtainedNotification);
    m_initialBodySent = m_initialBodyLength;
    if (!m_isPaused) {
        uploadNextChunkWithOffset(0, {});
    }
}

// ---- Chunk, query and cancel fetchers ----

std::shared_ptr<KVSSessionFetcher> KVSSessionUploadFetcher::uploadFetcherWithProperties(const QVariantMap &properties,
                                                                                        bool isQueryFetch)
{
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
        chunkRequest.httpBody = QByteArray();
    }
    auto fetcher = KVSSessionFetcher::create(chunkRequest);
    fetcher->setCallbackQueue(m_delegateCallbackQueue ? m_delegateCallbackQueue.data() : callbackQueue());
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
    if (!userInfo.isEmpty()) {
        fetcher->setSessionUserInfo(userInfo);
    }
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
            if (own) {
                own(suggested, error, decided);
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
    const bool wholeFile = !m_uploadFileURL.isEmpty() && offset == 0 && full >= 0 && m_chunkSize >= full;
    const ChunkPlan plan = planChunk(offset, full, m_chunkSize, m_uploadGranularity, wholeFile);
    chunkFetcher.updateRequestValue(plan.command, kKVSSessionUploadCommandHeader);
    chunkFetcher.updateRequestValue(QByteArray::number(plan.length), "Content-Length");
    chunkFetcher.updateRequestValue(QByteArray::number(plan.offset), kKVSSessionUploadOffsetHeader);
    if (m_uploadFileLength != kUploadLengthUnknown) {
        chunkFetcher.updateRequestValue(QByteArray::number(full), kKVSSessionUploadContentLengthHeader);
    }
    const QString name = comment().isEmpty() ? QStringLiteral("upload") : comment();
    chunkFetcher.setComment(QStringLiteral("%1 (%2-%3)").arg(name).arg(plan.offset).arg(std::max<qint64>(0, plan.offset + plan.length - 1)));
    m_plannedChunkOffset = plan.offset;
    return plan.length;
}

void KVSSessionUploadFetcher::uploadNextChunkWithOffset(qint64 offset, const QVariantMap &properties)
{
    if (m_isPaused) {
        return;
    }
    m_currentOffset = offset;
    auto chunkFetcher = uploadFetcherWithProperties(properties, false);
    relaySendProgress(*chunkFetcher);
    const qint64 length = updateChunkFetcher(*chunkFetcher, offset);
    offset = m_plannedChunkOffset;
    const qint64 full = fullUploadLength();
    if (!m_uploadFileURL.isEmpty() && offset == 0 && full >= 0 && length >= full) {
        chunkFetcher->setBodyFileURL(m_uploadFileURL);
        beginChunkFetcher(chunkFetcher, offset);
        return;
    }
    m_subdataGenerating = true;
    m_generatingChunk = chunkFetcher;
    // Nothing else holds the upload while its bytes are made. The bytes may be
    // made on a worker thread, which must never drop the last reference: the
    // upload holds itself here, on its own thread, instead.
    m_selfWhileProducing = self();
    std::weak_ptr<KVSSessionUploadFetcher> weak = self();
    std::weak_ptr<KVSSessionFetcher> weakChunk = chunkFetcher;
    generateChunkSubdataWithOffset(offset, length, [weak, weakChunk, offset, length](Data data, qint64 reported,
                                                                                    OptionalError error) {
        QMetaObject::invokeMethod(mainQueue(), [weak, weakChunk, offset, length, data, reported, error] {
            const auto upload = weak.lock();
            const auto chunk = weakChunk.lock();
            if (upload && chunk) {
                upload->chunkBytesProduced(chunk, offset, length, data, reported, error);
            }
        }, Qt::QueuedConnection);
    });
}

void KVSSessionUploadFetcher::chunkBytesProduced(std::shared_ptr<KVSSessionFetcher> chunkFetcher, qint64 offset,
                                                 qint64 chunkLength, Data data, qint64 reportedLength, OptionalError error)
{
    if (m_generatingChunk != chunkFetcher) {
        return; // paused or stopped while the bytes were made
    }
    const auto keepAlive = std::exchange(m_selfWhileProducing, nullptr);
    m_generatingChunk.reset();
    m_subdataGenerating = false;
    if (m_uploadDataProvider && reportedLength > 0) {
        setUploadFileLength(reportedLength);
        if (offset + chunkLength >= m_uploadFileLength) {
            chunkLength = updateChunkFetcher(*chunkFetcher, offset);
            if (chunkLength == 0) {
                data = QByteArray();
            } else if (data && data->size() > chunkLength) {
                data->truncate(chunkLength);
            }
        }
    }
    if (!data) {
        invokeFinalCallbackWithData(std::nullopt, error ? error : chunkError(QStringLiteral("chunkData is nil")), false);
        return;
    }
    if (data->size() != chunkLength) {
        // The headers announce chunkLength bytes at this offset; anything else would corrupt the upload.
        invokeFinalCallbackWithData(
            std::nullopt,
            chunkError(QStringLiteral("Range invalid for upload data.  offset: %1\tlength: %2\tdataLength: %3")
                           .arg(offset).arg(chunkLength).arg(data->size())),
            false);
        return;
    }
    if (!m_uploadFileURL.isEmpty()) {
        auto file = std::make_unique<TemporaryChunkFile>();
        const QString path =
            QDir(QDir::tempPath()).filePath(kKVSSessionUploadTemporaryFilePrefix + QUuid::createUuid().toString(QUuid::WithoutBraces));
        QFile out(path);
        if (out.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
            file->path = path;
            const bool written = out.write(*data) == data->size() && out.flush();
            out.close();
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

void KVSSessionUploadFetcher::generateChunkSubdataWithOffset(qint64 offset, qint64 length, DataProviderResponse response)
{
    if (m_uploadDataProvider) {
        m_uploadDataProvider(offset, length, std::move(response));
        return;
    }
    if (m_uploadData) {
        const qint64 size = m_uploadData->size();
        if (offset < 0 || length < 0 || offset + length > size) {
            response(std::nullopt, kUploadLengthUnknown,
                     chunkError(QStringLiteral("Range invalid for upload data.  offset: %1\tlength: %2\tdataLength: %3")
                                    .arg(offset).arg(length).arg(size)));
            return;
        }
        response(offset == 0 && length == size ? *m_uploadData : m_uploadData->mid(offset, length), kUploadLengthUnknown,
                 std::nullopt);
        return;
    }
    if (!m_uploadFileURL.isEmpty()) {
        const QString path = m_uploadFileURL;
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
            const qint64 size = file.size();
            if (offset < 0 || length < 0 || offset + length > size) {
                response(std::nullopt, kUploadLengthUnknown,
                         chunkError(QStringLiteral("Range invalid for upload data.  offset: %1\tlength: %2\tdataLength: "
                                                   "%3\texpected UploadLength: %4")
                                        .arg(offset).arg(length).arg(size).arg(expected)));
                return;
            }
            QByteArray bytes;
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
        const bool read = m_uploadFileHandle->seek(offset) && (bytes = m_uploadFileHandle->read(length)).size() == length;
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
    if (m_nextUploadRetryInterval == 0) {
        startChunkFetcher();
        return;
    }
    if (m_maxUploadRetryInterval > 0) {
        m_nextUploadRetryInterval = std::min(m_nextUploadRetryInterval, m_maxUploadRetryInterval);
    }
    m_uploadRetryTimer = std::make_unique<QTimer>();
    m_uploadRetryTimer->setSingleShot(true);
    m_uploadRetryTimer->setTimerType(m_nextUploadRetryInterval >= 2 ? Qt::CoarseTimer : Qt::PreciseTimer);
    // The wait keeps the upload alive, as the chunk fetcher it starts will.
    std::shared_ptr<KVSSessionUploadFetcher> strong = self();
    QObject::connect(m_uploadRetryTimer.get(), &QTimer::timeout, mainQueue(), [strong] {
        const auto upload = strong; // firing destroys the timer and this slot with it
        upload->uploadRetryTimerFired();
    });
    m_uploadRetryTimer->start(std::chrono::milliseconds(std::llround(std::min(m_nextUploadRetryInterval, 1e9) * 1000)));
    postNotification(kKVSSessionFetcherUploadInitialBackoffStartedNotification);
}

void KVSSessionUploadFetcher::destroyUploadRetryTimer()
{
    if (m_uploadRetryTimer) {
        m_uploadRetryTimer->stop();
        m_uploadRetryTimer->disconnect();
        m_uploadRetryTimer.release()->deleteLater();
    }
}

void KVSSessionUploadFetcher::uploadRetryTimerFired()
{
    destroyUploadRetryTimer();
    startChunkFetcher();
}

void KVSSessionUploadFetcher::startChunkFetcher()
{
    const auto chunkFetcher = m_chunkFetcher;
    if (!chunkFetcher) {
        return;
    }
    chunkFetcher->beginFetchWithCompletionHandler(
        completionRoutedTo(chunkFetcher, &KVSSessionUploadFetcher::chunkFetcherFinished));
}

void KVSSessionUploadFetcher::advanceUploadRetryInterval()
{
    double interval = m_nextUploadRetryInterval * m_uploadRetryFactor;
    if (m_maxUploadRetryInterval > 0) {
        interval = std::min(interval, m_maxUploadRetryInterval);
    }
    m_nextUploadRetryInterval = std::max(m_minUploadRetryInterval, interval);
}

// ---- Chunk completion ----

void KVSSessionUploadFetcher::chunkFetcherFinished(const std::shared_ptr<KVSSessionFetcher> &fetcher, Data data,
                                                   OptionalError error)
{
    if (m_fetcherInFlight == fetcher) {
        m_fetcherInFlight = nullptr;
    }
    const auto headers = fetcher->responseHeaders();
    const int status = uploadStatusFromResponseHeaders(headers);
    const bool stopped = status == kStatusFinal || status == kStatusCancelled;
    const bool isQuery = uploadCommandOf(*fetcher) == kKVSSessionUploadCommandQuery;
    const qint64 contentLength = contentLengthOf(*fetcher);
    const bool needsQuery = contentLength < 0 && !stopped && !isQuery;
    if (error || needsQuery) {
        bool recoverable = m_shouldInitiateOffsetQuery || needsQuery;
        if (!recoverable && error) {
            recoverable = contentLength > 0 && status == kStatusActive && error->domain == kKVSSessionFetcherStatusDomain
                          && error->code >= 400 && error->code <= 499 && error->code != 404;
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
        advanceUploadRetryInterval();
        sendQueryForUploadOffsetWithFetcherProperties(properties);
        return;
    }
    bool malformed = false;
    const std::optional<qint64> received = sizeReceived(headers, &malformed);
    const qint64 full = fullUploadLength();
    const qint64 oldOffset = m_currentOffset;
    const qint64 newOffset = received ? *received : oldOffset + std::max<qint64>(0, contentLength);
    const bool offsetValid = !malformed && newOffset >= 0 && (full < 0 || newOffset <= full);
    if (status == kStatusCancelled || !offsetValid) {
        invokeFinalCallbackWithData(std::nullopt, protocolError(data), true);
        destroyChunkFetcher();
        return;
    }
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
    m_currentOffset = newOffset;
    const QVariantMap properties = fetcher->properties();
    destroyChunkFetcher();
    uploadNextChunkWithOffset(newOffset, properties);
}

void KVSSessionUploadFetcher::sendQueryForUploadOffsetWithFetcherProperties(const QVariantMap &properties)
{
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
    if (error) {
        chunkFetcherFinished(fetcher, data, error);
        return;
    }
    const auto headers = fetcher->responseHeaders();
    const int status = uploadStatusFromResponseHeaders(headers);
    bool malformed = false;
    const std::optional<qint64> received = sizeReceived(headers, &malformed);
    if (status == kStatusCancelled || (status == kStatusActive && !received)) {
        chunkFetcherFinished(fetcher, std::nullopt, protocolError(data));
        return;
    }
    const qint64 offset = received.value_or(0);
    const qint64 full = fullUploadLength();
    if (malformed || offset < 0 || (full >= 0 && offset > full)) {
        invokeFinalCallbackWithData(std::nullopt, protocolError(data), true);
        return;
    }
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
    m_chunkFile.reset();
    const auto chunkFetcher = std::exchange(m_chunkFetcher, nullptr);
    if (!chunkFetcher) {
        return;
    }
    if (m_fetcherInFlight == chunkFetcher) {
        m_fetcherInFlight = nullptr;
    }
    chunkFetcher->stopFetching();
    if (const auto headers = chunkFetcher->responseHeaders()) {
        m_recentChunkReponseHeaders = *headers;
        m_hasRecentChunkResponseHeaders = true;
    }
    chunkFetcher->setProperties({});
    chunkFetcher->setRetryBlock(nullptr);
    chunkFetcher->setSendProgressBlock(nullptr);
}

// ---- Finishing ----

void KVSSessionUploadFetcher::invokeFinalCallbackWithData(Data data, OptionalError error, bool shouldInvalidateLocation)
{
    if (shouldInvalidateLocation) {
        m_uploadLocationURL.clear();
    }
    QObject *queue = m_delegateCallbackQueue;
    const CompletionHandler handler = m_delegateCompletionHandler;
    releaseUploadCallbacks(userStoppedFetching());
    releaseCallbacks();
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

std::optional<qint64> KVSSessionUploadFetcher::sizeReceived(const std::optional<ResponseHeaders> &headers, bool *malformed)
{
    *malformed = false;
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
    return value ? strictCount(*value).value_or(0) : 0;
}

// ---- Progress and state ----

void KVSSessionUploadFetcher::relaySendProgress(KVSSessionFetcher &chunkFetcher)
{
    std::weak_ptr<KVSSessionUploadFetcher> weak = self();
    chunkFetcher.setSendProgressBlock([weak](qint64 bytes, qint64 totalSent, qint64) {
        const auto upload = weak.lock();
        if (!upload) {
            return;
        }
        const auto block = upload->sendProgressBlock();
        if (block) {
            const qint64 full = upload->fullUploadLength();
            block(bytes, totalSent + upload->m_initialBodyLength + upload->m_currentOffset,
                  full < 0 ? kTransferSizeUnknown : upload->m_initialBodyLength + full);
        }
    });
}

void KVSSessionUploadFetcher::didSendBodyData(UrlSession &session, UrlSessionTask &task, qint64 bytes, qint64 total,
                                              qint64 expected)
{
    const qint64 full = fullUploadLength();
    KVSSessionFetcher::didSendBodyData(session, task, bytes, total, full < 0 ? kTransferSizeUnknown : expected + full);
}

std::optional<KVSSessionUploadFetcher::ResponseHeaders> KVSSessionUploadFetcher::responseHeaders() const
{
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
    return m_recentChunkStatusCode != -1 ? m_recentChunkStatusCode : KVSSessionFetcher::statusCode();
}

std::shared_ptr<KVSSessionFetcher> KVSSessionUploadFetcher::activeFetcher()
{
    return m_fetcherInFlight ? m_fetcherInFlight : shared_from_this();
}

bool KVSSessionUploadFetcher::isFetching() const
{
    return m_selfInFlight || m_fetcherInFlight || m_subdataGenerating || KVSSessionFetcher::isFetching();
}

namespace {

// Every upload fetcher whose chunks may run in background sessions, held weakly.
struct BackgroundUploads
{
    std::mutex lock;
    std::vector<std::weak_ptr<KVSSessionUploadFetcher>> fetchers;
};

BackgroundUploads &backgroundUploads()
{
    static BackgroundUploads uploads;
    return uploads;
}

} // namespace

void KVSSessionUploadFetcher::setUseBackgroundSession(bool use)
{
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
        const auto found = std::find_if(list.begin(), list.end(), [me](const auto &weak) { return weak.lock().get() == me; });
        if (found != list.end()) {
            list.erase(found);
        }
    }
}

void KVSSessionUploadFetcher::setCompletionHandler(CompletionHandler handler)
{
    m_delegateCompletionHandler = std::move(handler);
    if (!m_delegateCallbackQueue) {
        m_delegateCallbackQueue = callbackQueue();
    }
}

QVariantMap KVSSessionUploadFetcher::chunkBackgroundMetadata()
{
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
    if (!m_uploadLocationURL.isEmpty()) {
        metadata.insert(kKVSSessionUploadLocationURLKey, m_uploadLocationURL.toString(QUrl::FullyEncoded));
    }
    if (!m_uploadMIMEType.isEmpty()) {
        metadata.insert(kKVSSessionUploadMIMETypeKey, m_uploadMIMEType);
    }
    return metadata;
}

std::shared_ptr<KVSSessionUploadFetcher> KVSSessionUploadFetcher::uploadFetcherForSessionIdentifierMetadata(
    const QVariantMap &metadata)
{
    const QVariant lengthValue = metadata.value(kKVSSessionUploadFileLengthKey);
    const QVariant fileValue = metadata.value(kKVSSessionUploadFileURLKey);
    bool lengthOk = false;
    const qint64 length = lengthValue.toLongLong(&lengthOk);
    bool offsetOk = true;
    const QVariant offsetValue = metadata.value(kKVSSessionUploadOffsetKey);
    const qint64 offset = offsetValue.isValid() ? offsetValue.toLongLong(&offsetOk) : 0;
    const QUrl fileURL(fileValue.toString());
    if (!lengthValue.isValid() || !lengthOk || length < 0 || !fileValue.isValid() || !fileURL.isLocalFile() || !offsetOk
        || offset < 0 || offset > length) {
        return nullptr;
    }
    const QVariant chunkValue = metadata.value(kKVSSessionUploadChunkSizeKey);
    const qint64 chunkSize = chunkValue.toLongLong() < 1 ? kUnlimitedChunkSize : chunkValue.toLongLong();
    const QVariant cellular = metadata.value(kKVSSessionUploadAllowsCellularAccessKey);
    auto fetcher = uploadFetcherWithLocation(QUrl(metadata.value(kKVSSessionUploadLocationURLKey).toString()),
                                             metadata.value(kKVSSessionUploadMIMETypeKey).toString(), chunkSize, nullptr,
                                             cellular.isValid() ? cellular.toBool() : true);
    fetcher->setUploadFileLength(length);
    fetcher->setUploadFileURL(fileURL.toLocalFile());
    fetcher->setSessionUserInfo(metadata);
    fetcher->setUseBackgroundSession(true);
    fetcher->m_currentOffset = offset;
    fetcher->m_delegateCallbackQueue = fetcher->callbackQueue();
    // The rebuilt upload may use exactly what the original one could, never plain http on its own.
    fetcher->setAllowedInsecureSchemes(metadata.value(kKVSSessionUploadInsecureSchemesKey).toStringList());
    fetcher->setAllowLocalhostRequest(metadata.value(kKVSSessionUploadAllowLocalhostKey).toBool());
    return fetcher;
}

void KVSSessionUploadFetcher::attachBackgroundChunkFetcher(const std::shared_ptr<KVSSessionFetcher> &chunkFetcher)
{
    m_chunkFetcher = chunkFetcher;
    m_fetcherInFlight = chunkFetcher;
    chunkFetcher->setUploadFetcherChunkParent(self());
    relaySendProgress(*chunkFetcher);
    chunkFetcher->setCompletionHandler(completionRoutedTo(chunkFetcher, &KVSSessionUploadFetcher::chunkFetcherFinished));
}

int KVSSessionUploadFetcher::removeStaleChunkFiles(const QDateTime &now)
{
    const QDir temporary(QDir::tempPath());
    const QDateTime cutoff = now.addSecs(-std::chrono::duration_cast<std::chrono::seconds>(kStaleChunkFileAge).count());
    int removed = 0;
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
        list.erase(std::remove_if(list.begin(), list.end(), [](const auto &weak) { return weak.expired(); }), list.end());
        for (const auto &weak : list) {
            const auto upload = weak.lock();
            const auto chunk = upload ? upload->m_chunkFetcher : nullptr;
            if (chunk && !chunk->sessionIdentifier().isEmpty()) {
                result.append(upload);
                owned.append(chunk->sessionIdentifier());
            }
        }
    }
    for (const auto &fetcher : KVSSessionFetcher::fetchersForBackgroundSessions()) {
        if (owned.contains(fetcher->sessionIdentifier())) {
            continue;
        }
        const auto metadata = fetcher->sessionIdentifierMetadata();
        if (!metadata || !metadata->value(kKVSSessionUploadChunkKey).toBool()) {
            continue;
        }
        const auto upload = uploadFetcherForSessionIdentifierMetadata(*metadata);
        if (!upload) {
            fetcher->stopFetching();
            continue;
        }
        upload->attachBackgroundChunkFetcher(fetcher);
        result.append(upload);
    }
    return result;
}

std::shared_ptr<KVSSessionUploadFetcher> KVSSessionUploadFetcher::uploadFetcherForSessionIdentifier(const QString &identifier)
{
    for (const auto &upload : uploadFetchersForBackgroundSessions()) {
        if (upload->m_chunkFetcher && upload->m_chunkFetcher->sessionIdentifier() == identifier) {
            return upload;
        }
    }
    return nullptr;
}

void KVSSessionUploadFetcher::reconnectFetchersForBackgroundSessionsOnAppLaunch(bool)
{
    QMetaObject::invokeMethod(mainQueue(), [] {
        removeStaleChunkFiles(QDateTime::currentDateTimeUtc());
        uploadFetchersForBackgroundSessions();
    }, Qt::QueuedConnection);
}

// ---- Pause, resume and stop ----

void KVSSessionUploadFetcher::pauseFetching()
{
    m_isPaused = true;
    destroyUploadRetryTimer();
    dropChunkBeingProduced();
    destroyChunkFetcher();
}

void KVSSessionUploadFetcher::dropChunkBeingProduced()
{
    m_generatingChunk.reset();
    m_subdataGenerating = false;
    if (auto keepAlive = std::exchange(m_selfWhileProducing, nullptr)) {
        // Let go on a later turn: the caller may be in the middle of using this upload.
        QMetaObject::invokeMethod(mainQueue(), [keepAlive = std::move(keepAlive)] {}, Qt::QueuedConnection);
    }
}

void KVSSessionUploadFetcher::resumeFetching()
{
    if (m_isPaused) {
        m_isPaused = false;
        sendQueryForUploadOffsetWithFetcherProperties({});
    }
}

void KVSSessionUploadFetcher::stopFetching()
{
    dropChunkBeingProduced();
    destroyChunkFetcher();
    if (!m_uploadLocationURL.isEmpty()) {
        sendCancelUploadWithFetcherProperties({});
        m_uploadLocationURL.clear();
    } else if (!m_isCancelInFlight && m_cancellationHandler) {
        const CancellationHandler handler = m_cancellationHandler;
        QObject *queue = m_delegateCallbackQueue ? m_delegateCallbackQueue.data() : callbackQueue();
        invokeOnCallbackQueue(queue ? queue : mainQueue(), true, [handler] { handler(nullptr, std::nullopt, std::nullopt); });
    }
    KVSSessionFetcher::stopFetching();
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
    m_isCancelInFlight = true;
    auto cancelFetcher = uploadFetcherWithProperties(properties, true);
    const QString name = comment().isEmpty() ? QStringLiteral("upload") : comment();
    cancelFetcher->setComment(QStringLiteral("%1 (cancel)").arg(name));
    cancelFetcher->updateRequestValue(kKVSSessionUploadCommandCancel, kKVSSessionUploadCommandHeader);
    m_fetcherInFlight = cancelFetcher;
    cancelFetcher->beginFetchWithCompletionHandler(
        completionRoutedTo(cancelFetcher, &KVSSessionUploadFetcher::cancelFetcherFinished));
}

void KVSSessionUploadFetcher::cancelFetcherFinished(const std::shared_ptr<KVSSessionFetcher> &fetcher, Data data,
                                                    OptionalError error)
{
    if (m_fetcherInFlight == fetcher) {
        m_fetcherInFlight = nullptr;
    }
    const CancellationHandler handler = std::exchange(m_cancellationHandler, nullptr);
    if (handler) {
        handler(fetcher.get(), data, error);
    }
    m_isCancelInFlight = false;
}

KVSSessionFetcher::CompletionHandler KVSSessionUploadFetcher::completionRoutedTo(
    const std::shared_ptr<KVSSessionFetcher> &fetcher, FinishedMethod method)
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

bool KVSSessionUploadFetcher::waitForCompletionWithTimeout(double seconds)
{
    return waitWhile(seconds, [this] {
        return m_selfInFlight || m_fetcherInFlight || m_subdataGenerating || callbackGroupCount() > 0;
    });
}
