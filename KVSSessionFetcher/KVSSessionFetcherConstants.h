/*
 * Holds the constants the fetcher and its service share: error domains and codes, notification
 * names and their info keys, the header names and command values of a resumable upload protocol,
 * and the keys under which background sessions and chunked uploads keep their state. Writers and
 * readers of these info maps and persisted records must use the same key. The header and command
 * values go onto the wire as they are, so they must match what the server expects. A few keys
 * share a string with another key in a different map.
 */
#pragma once

#include <QByteArray>
#include <QString>

// Domains, codes, notification names and keys of session fetches.
inline const QString kKVSSessionFetcherErrorDomain = QStringLiteral("vev.irured.KVSSessionFetcher");
// Errors in this domain carry an HTTP status as their code, as statusError builds them.
inline const QString kKVSSessionFetcherStatusDomain = QStringLiteral("vev.irured.HTTPStatus");

// Every value here is negative; -3 is not assigned.
enum KVSSessionFetcherError : qint64 {
    KVSSessionFetcherErrorDownloadFailed = -1,
    KVSSessionFetcherErrorChunkUnavailable = -2,
    KVSSessionFetcherErrorBackgroundExpiration = -4,
    KVSSessionFetcherErrorInsecureRequest = -5,
    KVSSessionFetcherErrorTaskCreationFailed = -6,
    // Given by cancelledError when a stop still calls the completion handler.
    KVSSessionFetcherErrorUserCancelled = -7,
    // The answer's body outgrew what a fetch may hold in memory.
    KVSSessionFetcherErrorResponseTooLarge = -8,
};

inline const QString kKVSSessionFetcherStartedNotification = QStringLiteral("kKVSSessionFetcherStartedNotification");
// Posted by sendStopNotificationIfNeeded, at most once per pending stop.
inline const QString kKVSSessionFetcherStoppedNotification = QStringLiteral("kKVSSessionFetcherStoppedNotification");
inline const QString kKVSSessionFetcherRetryDelayStartedNotification =
    QStringLiteral("kKVSSessionFetcherRetryDelayStartedNotification");
inline const QString kKVSSessionFetcherRetryDelayStoppedNotification =
    QStringLiteral("kKVSSessionFetcherRetryDelayStoppedNotification");
// Posted after the completion handler runs, with the data and error under the two keys that
// follow.
inline const QString kKVSSessionFetcherCompletionInvokedNotification =
    QStringLiteral("kKVSSessionFetcherCompletionInvokedNotification");
inline const QString kKVSSessionFetcherCompletionDataKey = QStringLiteral("data");
inline const QString kKVSSessionFetcherCompletionErrorKey = QStringLiteral("error");
// Holds the response body of a status error; it has the same string as the completion data key but
// lives in a different map.
inline const QString kKVSSessionFetcherStatusDataKey = QStringLiteral("data");
// Set only when a body is recorded and the response named a content type.
inline const QString kKVSSessionFetcherStatusDataContentTypeKey = QStringLiteral("data_content_type");
// Holds the seconds since the first request, added only after at least one retry.
inline const QString kKVSSessionFetcherElapsedIntervalWithRetriesKey =
    QStringLiteral("kKVSSessionFetcherElapsedIntervalWithRetriesKey");
// Holds the retry count, under the same condition as the elapsed time.
inline const QString kKVSSessionFetcherNumberOfRetriesDoneKey =
    QStringLiteral("kKVSSessionFetcherNumberOfRetriesDoneKey");
inline const QString kKVSSessionFetcherServiceSessionBecameInvalidNotification =
    QStringLiteral("kKVSSessionFetcherServiceSessionBecameInvalidNotification");
inline const QString kKVSSessionFetcherServiceSessionKey = QStringLiteral("kKVSSessionFetcherServiceSessionKey");

// The resumable upload protocol.
inline const QByteArray kKVSSessionUploadProtocolHeader = QByteArrayLiteral("X-Goog-Upload-Protocol");
// The value is one of the command constants below.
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
// Names both steps in one value, for a request that sends data and finalizes together.
inline const QByteArray kKVSSessionUploadCommandUploadFinalize = QByteArrayLiteral("upload, finalize");
inline const QByteArray kKVSSessionUploadCommandFinalize = QByteArrayLiteral("finalize");
inline const QByteArray kKVSSessionUploadCommandQuery = QByteArrayLiteral("query");
inline const QByteArray kKVSSessionUploadCommandCancel = QByteArrayLiteral("cancel");
// Added to the user agent of upload requests.
inline const QByteArray kKVSSessionUploadUserAgentMarker = QByteArrayLiteral("(KVSSUF/1)");
inline const QString kKVSSessionUploadErrorDescriptionKey = QStringLiteral("description");
// The start of the names of temporary files made for uploads.
inline const QString kKVSSessionUploadTemporaryFilePrefix = QStringLiteral("KVSUpload_temp_");
inline const QString kKVSSessionFetcherUploadLocationObtainedNotification =
    QStringLiteral("kKVSSessionFetcherUploadLocationObtainedNotification");
inline const QString kKVSSessionFetcherUploadInitialBackoffStartedNotification =
    QStringLiteral("kKVSSessionFetcherUploadInitialBackoffStartedNotification");

// Background sessions.
inline const QString kKVSSessionFetcherSessionIdentifierPrefix = QStringLiteral("vev.irured.KVSSessionFetcher");
// Holds the persisted destinations of background downloads.
inline const QString kKVSSessionFetcherPersistedDestinationKey =
    QStringLiteral("vev.irured.KVSSessionFetcher.downloads");
// The leading underscores mark keys kept with a background session's state.
inline const QString kKVSSessionFetcherSessionDestinationURLKey = QStringLiteral("_destURL");
inline const QString kKVSSessionFetcherSessionBodyURLKey = QStringLiteral("_bodyURL");
inline const QString kKVSSessionFetcherSessionClientWillReconnectKey = QStringLiteral("_clientWillReconnect");

// What a background chunk fetcher keeps of its upload.
inline const QString kKVSSessionUploadChunkKey = QStringLiteral("_upChunk");
// Together with the keys below, these hold what a rebuilt chunk fetcher needs to resume its
// upload.
inline const QString kKVSSessionUploadFileURLKey = QStringLiteral("_upFileURL");
inline const QString kKVSSessionUploadFileLengthKey = QStringLiteral("_upFileLen");
inline const QString kKVSSessionUploadLocationURLKey = QStringLiteral("_upLocURL");
inline const QString kKVSSessionUploadMIMETypeKey = QStringLiteral("_uploadMIME");
inline const QString kKVSSessionUploadChunkSizeKey = QStringLiteral("_upChSize");
inline const QString kKVSSessionUploadOffsetKey = QStringLiteral("_upOffset");
inline const QString kKVSSessionUploadAllowsCellularAccessKey = QStringLiteral("_upAllowsCellularAccess");
// The transport rules of the upload, so a rebuilt one is never allowed more.
inline const QString kKVSSessionUploadInsecureSchemesKey = QStringLiteral("_upInsecureSchemes");
// Persisted beside the insecure schemes, so a rebuilt upload keeps the same transport limits.
inline const QString kKVSSessionUploadAllowLocalhostKey = QStringLiteral("_upAllowLocalhost");
