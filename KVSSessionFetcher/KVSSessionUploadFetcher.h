#pragma once

#include "KVSSessionFetcher/KVSSessionFetcher.h"

#include <QByteArray>
#include <QDateTime>
#include <QIODevice>
#include <QUrl>

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

class KVSSessionFetcherService;

// Uploads a large body to a server of the resumable upload protocol: its own
// request opens the upload and learns the location, chunk fetchers send the
// body there piece by piece, and after a failure the server is asked how much
// it holds and the upload goes on from there after a growing wait.
// Lives on the main thread, as its chunk fetchers do, whatever its callback
// queue: only the caller's blocks run there.
class KVSSessionUploadFetcher : public KVSSessionFetcher {
public:
    enum UploadStatus { kStatusUnknown = 0, kStatusActive = 1, kStatusFinal = 2, kStatusCancelled = 3 };

    // The provider answers (bytes, the full length or -1, error).
    using DataProviderResponse = std::function<void(Data data, qint64 fullUploadLength, OptionalError error)>;
    using DataProvider = std::function<void(qint64 offset, qint64 length, DataProviderResponse response)>;
    using CancellationHandler = std::function<void(KVSSessionFetcher *fetcher, Data data, OptionalError error)>;
    using ResponseHeaders = QList<std::pair<QByteArray, QByteArray>>;

    struct ChunkPlan {
        qint64 offset = 0;
        qint64 length = 0;
        QByteArray command;
        bool operator==(const ChunkPlan &) const = default;
    };

    static constexpr qint64 kUploadLengthUnknown = -1;
    static constexpr qint64 kMaxChunkSize = 104857600;
    // A tail shorter than this rides with the chunk before it.
    static constexpr qint64 kFinalChunkTailBytes = 2500;
    static constexpr double kDefaultMinUploadRetryInterval = 1.0;
    static constexpr double kDefaultMaxUploadRetryInterval = 600.0;
    static constexpr double kDefaultUploadRetryFactor = 2.0;
    static constexpr qint64 kUnlimitedChunkSize = std::numeric_limits<qint64>::max();

    static std::shared_ptr<KVSSessionUploadFetcher>
    uploadFetcherWithRequest(const tavi::net::UrlRequest &request, const QString &uploadMIMEType, qint64 chunkSize,
                             const std::shared_ptr<KVSSessionFetcherService> &fetcherService);
    static std::shared_ptr<KVSSessionUploadFetcher>
    uploadFetcherWithLocation(const QUrl &uploadLocationURL, const QString &uploadMIMEType, qint64 chunkSize,
                              const std::shared_ptr<KVSSessionFetcherService> &fetcherService,
                              bool allowsCellularAccess = true);
    static std::shared_ptr<KVSSessionUploadFetcher>
    uploadFetcherWithRequest(const std::optional<tavi::net::UrlRequest> &request,
                             const std::shared_ptr<KVSSessionFetcherService> &fetcherService);

    static int uploadStatusFromResponseHeaders(const std::optional<ResponseHeaders> &headers);
    // Where the chunk at `offset` starts, how long it is and its command.
    static ChunkPlan planChunk(qint64 offset, qint64 fullUploadLength, qint64 chunkSize, qint64 granularity,
                               bool isWholeFileUpload);

    void setLocationURL(const QUrl &location, const QString &uploadMIMEType, qint64 chunkSize,
                        bool allowsCellularAccess);

    // The body: exactly one source.
    void setUploadData(const Data &data);
    Data uploadData() const { return m_uploadData; }
    void setUploadFileHandle(std::shared_ptr<QIODevice> handle);
    void setUploadFileURL(const QString &path);
    QString uploadFileURL() const { return m_uploadFileURL; }
    void setUploadDataLength(qint64 length, DataProvider provider);
    // Only fills a length not yet known.
    void setUploadFileLength(qint64 length);
    qint64 uploadFileLength() const { return m_uploadFileLength; }
    void setUploadMIMEType(const QString &type) { m_uploadMIMEType = type; }
    QString uploadMIMEType() const { return m_uploadMIMEType; }
    qint64 fullUploadLength();
    qint64 chunkSize() const { return m_chunkSize; }

    // Fetch control.
    void beginFetchWithCompletionHandler(CompletionHandler handler) override;
    void beginFetchForRetry() override;
    void stopFetching() override;
    void stopFetchReleasingCallbacks(bool shouldReleaseCallbacks) override;
    bool shouldReleaseCallbacksUponCompletion() const override { return false; }
    bool isFetching() const override;
    bool waitForCompletionWithTimeout(double seconds) override;
    void pauseFetching();
    void resumeFetching();
    bool isPaused() const { return m_isPaused; }
    std::optional<ResponseHeaders> responseHeaders() const override;
    int statusCode() const override;
    // The status the upload reports from now on, as if its last chunk had answered it.
    void setStatusCode(int status) { m_recentChunkStatusCode = status; }
    // The fetcher working for the upload now, else the upload fetcher itself.
    std::shared_ptr<KVSSessionFetcher> activeFetcher();
    void didSendBodyData(tavi::net::UrlSession &, tavi::net::UrlSessionTask &, qint64, qint64, qint64) override;

    void setCancellationHandler(CancellationHandler handler) { m_cancellationHandler = std::move(handler); }
    bool hasCancellationHandler() const { return bool(m_cancellationHandler); }
    qint64 currentOffset() const { return m_currentOffset; }
    std::shared_ptr<KVSSessionFetcher> chunkFetcher() const { return m_chunkFetcher; }
    std::shared_ptr<KVSSessionFetcher> fetcherInFlight() const { return m_fetcherInFlight; }
    QUrl uploadLocationURL() const { return m_uploadLocationURL; }
    qint64 uploadGranularity() const { return m_uploadGranularity; }
    std::optional<tavi::net::UrlRequest> lastChunkRequest() const { return m_lastChunkRequest; }
    bool isRestartedUpload() const { return m_isRestartedUpload; }
    bool allowsCellularAccess() const { return m_allowsCellularAccess; }
    // Chunk fetchers of a file upload may run in a background session; the
    // start request never does.
    void setUseBackgroundSession(bool use) override;
    bool useBackgroundSession() const override { return m_useBackgroundSession; }
    bool canFetchWithBackgroundSession() const override { return false; }
    void setCompletionHandler(CompletionHandler handler) override;
    void setCurrentOffset(qint64 offset) { m_currentOffset = offset; }

    // Reconnection after a restart: each background chunk fetcher left from the
    // last run becomes the chunk fetcher of an upload rebuilt from its metadata.
    static std::shared_ptr<KVSSessionUploadFetcher>
    uploadFetcherForSessionIdentifierMetadata(const QVariantMap &metadata);
    static std::shared_ptr<KVSSessionUploadFetcher> uploadFetcherForSessionIdentifier(const QString &identifier);
    static QList<std::shared_ptr<KVSSessionUploadFetcher>> uploadFetchersForBackgroundSessions();
    static void reconnectFetchersForBackgroundSessionsOnAppLaunch(bool unused = true);
    // Chunk files a crashed run left in the temporary directory, older than kStaleChunkFileAge.
    static constexpr std::chrono::hours kStaleChunkFileAge{24};
    static int removeStaleChunkFiles(const QDateTime &now);

    void setUploadRetryFactor(double factor) { m_uploadRetryFactor = factor; }
    double uploadRetryFactor() const { return m_uploadRetryFactor; }
    void setMaxUploadRetryInterval(double seconds);
    double maxUploadRetryInterval() const { return m_maxUploadRetryInterval; }
    void setMinUploadRetryInterval(double seconds);
    double minUploadRetryInterval() const { return m_minUploadRetryInterval; }
    double nextUploadRetryInterval() const { return m_nextUploadRetryInterval; }

    ~KVSSessionUploadFetcher() override;

protected:
    explicit KVSSessionUploadFetcher(std::optional<tavi::net::UrlRequest> request,
                                     std::optional<tavi::net::UrlSessionConfiguration> configuration);

private:
    struct TemporaryChunkFile;

    std::shared_ptr<KVSSessionUploadFetcher> self()
    {
        return std::static_pointer_cast<KVSSessionUploadFetcher>(shared_from_this());
    }
    void setupRequestHeaders();
    void startFetchFinished(Data data, OptionalError error);
    void beginChunkFetches();
    std::shared_ptr<KVSSessionFetcher> uploadFetcherWithProperties(const QVariantMap &properties, bool isQueryFetch);
    qint64 updateChunkFetcher(KVSSessionFetcher &chunkFetcher, qint64 offset);
    void uploadNextChunkWithOffset(qint64 offset, const QVariantMap &properties);
    void chunkBytesProduced(std::shared_ptr<KVSSessionFetcher> chunkFetcher, qint64 offset, qint64 chunkLength,
                            Data data, qint64 reportedLength, OptionalError error);
    void generateChunkSubdataWithOffset(qint64 offset, qint64 length, DataProviderResponse response);
    void beginChunkFetcher(const std::shared_ptr<KVSSessionFetcher> &chunkFetcher, qint64 offset);
    void beginUploadRetryTimer();
    void destroyUploadRetryTimer();
    void uploadRetryTimerFired();
    void startChunkFetcher();
    void advanceUploadRetryInterval();
    void chunkFetcherFinished(const std::shared_ptr<KVSSessionFetcher> &fetcher, Data data, OptionalError error);
    void sendQueryForUploadOffsetWithFetcherProperties(const QVariantMap &properties);
    void queryFetcherFinished(const std::shared_ptr<KVSSessionFetcher> &fetcher, Data data, OptionalError error);
    void sendCancelUploadWithFetcherProperties(const QVariantMap &properties);
    void cancelFetcherFinished(const std::shared_ptr<KVSSessionFetcher> &fetcher, Data data, OptionalError error);
    using FinishedMethod = void (KVSSessionUploadFetcher::*)(const std::shared_ptr<KVSSessionFetcher> &, Data,
                                                             OptionalError);
    CompletionHandler completionRoutedTo(const std::shared_ptr<KVSSessionFetcher> &fetcher, FinishedMethod method);
    void destroyChunkFetcher();
    void dropChunkBeingProduced();
    void invokeFinalCallbackWithData(Data data, OptionalError error, bool shouldInvalidateLocation);
    void releaseUploadCallbacks(bool keepCancellationHandler);
    // Where the caller's blocks run: the callback queue the upload began with.
    QObject *callerQueue() const;
    void relaySendProgress(KVSSessionFetcher &chunkFetcher);
    QVariantMap chunkBackgroundMetadata();
    void attachBackgroundChunkFetcher(const std::shared_ptr<KVSSessionFetcher> &chunkFetcher);
    tavi::Error protocolError(const Data &body) const;
    static tavi::Error chunkError(const QString &description);
    // The server's byte count, or nullopt when absent or not plain digits.
    static std::optional<qint64> sizeReceived(const std::optional<ResponseHeaders> &headers, bool *malformed);
    static qint64 granularityFrom(const std::optional<ResponseHeaders> &headers);

    std::shared_ptr<KVSSessionFetcher> m_chunkFetcher;
    CompletionHandler m_delegateCompletionHandler;
    QPointer<QObject> m_delegateCallbackQueue;
    qint64 m_initialBodyLength = 0;
    qint64 m_initialBodySent = 0;
    QUrl m_uploadLocationURL;
    Data m_uploadData;
    std::shared_ptr<QIODevice> m_uploadFileHandle;
    DataProvider m_uploadDataProvider;
    QString m_uploadFileURL;
    qint64 m_uploadFileLength = kUploadLengthUnknown;
    QString m_uploadMIMEType;
    qint64 m_chunkSize = 0;
    qint64 m_uploadGranularity = 0;
    // A reconnected upload never begins, so it starts with the defaults too.
    double m_uploadRetryFactor = kDefaultUploadRetryFactor;
    double m_nextUploadRetryInterval = 0;
    double m_maxUploadRetryInterval = kDefaultMaxUploadRetryInterval;
    double m_minUploadRetryInterval = kDefaultMinUploadRetryInterval;
    bool m_isPaused = false;
    bool m_isRestartedUpload = false;
    bool m_shouldInitiateOffsetQuery = false;
    tavi::net::BackoffTimer m_uploadRetryTimer;
    qint64 m_currentOffset = 0;
    ResponseHeaders m_recentChunkReponseHeaders;
    bool m_hasRecentChunkResponseHeaders = false;
    int m_recentChunkStatusCode = -1;
    std::shared_ptr<KVSSessionFetcher> m_fetcherInFlight;
    bool m_isCancelInFlight = false;
    CancellationHandler m_cancellationHandler;
    bool m_allowsCellularAccess = true;
    bool m_subdataGenerating = false;
    std::optional<tavi::net::UrlRequest> m_lastChunkRequest;
    bool m_selfInFlight = false;
    // From the caller's begin until the upload has ended, paused or not.
    bool m_isUploadUnderway = false;
    // An upload is for one upload: once it has ended, every begin is refused.
    bool m_uploadHasEnded = false;
    qint64 m_plannedChunkOffset = 0;
    // The chunk whose bytes are being made; a pause or stop drops it.
    std::shared_ptr<KVSSessionFetcher> m_generatingChunk;
    // The upload itself while nothing but the making of a chunk's bytes is under way.
    std::shared_ptr<KVSSessionUploadFetcher> m_selfWhileProducing;
    bool m_useBackgroundSession = false;
    // The chunk file made for the current chunk fetcher; removed with it.
    std::unique_ptr<TemporaryChunkFile> m_chunkFile;
};

// The upload a chunk fetcher works for, or null.
std::shared_ptr<KVSSessionUploadFetcher> parentUploadFetcher(const KVSSessionFetcher &fetcher);
