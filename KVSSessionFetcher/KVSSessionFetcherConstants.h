#pragma once

#include <QByteArray>
#include <QString>

// Domains, codes, notification names and keys of session fetches.
inline const QString kKVSSessionFetcherErrorDomain = QStringLiteral("vev.irured.KVSSessionFetcher");
inline const QString kKVSSessionFetcherStatusDomain = QStringLiteral("vev.irured.HTTPStatus");

enum KVSSessionFetcherError : qint64 {
    KVSSessionFetcherErrorDownloadFailed = -1,
    KVSSessionFetcherErrorChunkUnavailable = -2,
    KVSSessionFetcherErrorBackgroundExpiration = -4,
    KVSSessionFetcherErrorInsecureRequest = -5,
    KVSSessionFetcherErrorTaskCreationFailed = -6,
    KVSSessionFetcherErrorUserCancelled = -7,
};

inline const QString kKVSSessionFetcherStartedNotification = QStringLiteral("kKVSSessionFetcherStartedNotification");
inline const QString kKVSSessionFetcherStoppedNotification = QStringLiteral("kKVSSessionFetcherStoppedNotification");
inline const QString kKVSSessionFetcherRetryDelayStartedNotification =
    QStringLiteral("kKVSSessionFetcherRetryDelayStartedNotification");
inline const QString kKVSSessionFetcherRetryDelayStoppedNotification =
    QStringLiteral("kKVSSessionFetcherRetryDelayStoppedNotification");
inline const QString kKVSSessionFetcherCompletionInvokedNotification =
    QStringLiteral("kKVSSessionFetcherCompletionInvokedNotification");
inline const QString kKVSSessionFetcherCompletionDataKey = QStringLiteral("data");
inline const QString kKVSSessionFetcherCompletionErrorKey = QStringLiteral("error");
inline const QString kKVSSessionFetcherStatusDataKey = QStringLiteral("data");
inline const QString kKVSSessionFetcherStatusDataContentTypeKey = QStringLiteral("data_content_type");
inline const QString kKVSSessionFetcherElapsedIntervalWithRetriesKey =
    QStringLiteral("kKVSSessionFetcherElapsedIntervalWithRetriesKey");
inline const QString kKVSSessionFetcherNumberOfRetriesDoneKey = QStringLiteral("kKVSSessionFetcherNumberOfRetriesDoneKey");
inline const QString kKVSSessionFetcherServiceSessionBecameInvalidNotification =
    QStringLiteral("kKVSSessionFetcherServiceSessionBecameInvalidNotification");
inline const QString kKVSSessionFetcherServiceSessionKey = QStringLiteral("kKVSSessionFetcherServiceSessionKey");

// The resumable upload protocol.
inline const QByteArray kKVSSessionUploadProtocolHeader = QByteArrayLiteral("X-Goog-Upload-Protocol");
inline const QByteArray kKVSSessionUploadCommandHeader = QByteArrayLiteral("X-Goog-Upload-Command");
inline const QByteArray kKVSSessionUploadContentTypeHeader = QByteArrayLiteral("X-Goog-Upload-Content-Type");
inline const QByteArray kKVSSessionUploadContentLengthHeader = QByteArrayLiteral("X-Goog-Upload-Content-Length");
inline const QByteArray kKVSSessionUploadOffsetHeader = QByteArrayLiteral("X-Goog-Upload-Offset");
inline const QByteArray kKVSSessionUploadURLHeader = QByteArrayLiteral("X-Goog-Upload-URL");
inline const QByteArray kKVSSessionUploadStatusHeader = QByteArrayLiteral("X-Goog-Upload-Status");
inline const QByteArray kKVSSessionUploadSizeReceivedHeader = QByteArrayLiteral("X-Goog-Upload-Size-Received");
inline const QByteArray kKVSSessionUploadChunkGranularityHeader = QByteArrayLiteral("X-Goog-Upload-Chunk-Granularity");
inline const QByteArray kKVSSessionUploadProtocolResumable = QByteArrayLiteral("resumable");
inline const QByteArray kKVSSessionUploadCommandStart = QByteArrayLiteral("start");
inline const QByteArray kKVSSessionUploadCommandUpload = QByteArrayLiteral("upload");
inline const QByteArray kKVSSessionUploadCommandUploadFinalize = QByteArrayLiteral("upload, finalize");
inline const QByteArray kKVSSessionUploadCommandFinalize = QByteArrayLiteral("finalize");
inline const QByteArray kKVSSessionUploadCommandQuery = QByteArrayLiteral("query");
inline const QByteArray kKVSSessionUploadCommandCancel = QByteArrayLiteral("cancel");
inline const QByteArray kKVSSessionUploadUserAgentMarker = QByteArrayLiteral("(KVSSUF/1)");
inline const QString kKVSSessionUploadErrorDescriptionKey = QStringLiteral("description");
inline const QString kKVSSessionUploadTemporaryFilePrefix = QStringLiteral("KVSUpload_temp_");
inline const QString kKVSSessionFetcherUploadLocationObtainedNotification =
    QStringLiteral("kKVSSessionFetcherUploadLocationObtainedNotification");
inline const QString kKVSSessionFetcherUploadInitialBackoffStartedNotification =
    QStringLiteral("kKVSSessionFetcherUploadInitialBackoffStartedNotification");
