#pragma once

#include <QString>

// Domains, codes, notification names and keys of session fetches.
inline const QString kKVSSessionFetcherErrorDomain = QStringLiteral("vev.irured.KVSSessionFetcher");
inline const QString kKVSSessionFetcherStatusDomain = QStringLiteral("vev.irured.HTTPStatus");

enum KVSSessionFetcherError : qint64 {
    KVSSessionFetcherErrorDownloadFailed = -1,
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
