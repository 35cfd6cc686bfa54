#pragma once

#include "KVSSessionFetcher/UrlRequest.h"
#include "KVSSessionFetcher/UrlResponse.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace tavi::net {

// The timings of one request and its response within a task: the first
// attempt, each redirect and each answered challenge make one.
struct UrlSessionTaskTransactionMetrics {
    enum class ResourceFetchType { Unknown, NetworkLoad, LocalCache };

    UrlRequest request;
    std::optional<UrlResponse> response;
    std::optional<QDateTime> fetchStartDate;
    std::optional<QDateTime> requestStartDate;
    std::optional<QDateTime> requestEndDate;
    std::optional<QDateTime> responseStartDate;
    std::optional<QDateTime> responseEndDate;
    // Qt 6.4's network access manager does not report name lookup, connection
    // or TLS handshake times, nor whether a pooled connection was reused: these
    // stay empty rather than guessed.
    std::optional<QDateTime> domainLookupStartDate;
    std::optional<QDateTime> domainLookupEndDate;
    std::optional<QDateTime> connectStartDate;
    std::optional<QDateTime> connectEndDate;
    std::optional<QDateTime> secureConnectionStartDate;
    std::optional<QDateTime> secureConnectionEndDate;
    std::optional<bool> reusedConnection;
    QString networkProtocolName; // "http/1.1" or "h2"; empty when no response came
    ResourceFetchType resourceFetchType = ResourceFetchType::Unknown;
    qint64 countOfRequestBodyBytesSent = 0;
    qint64 countOfResponseBodyBytesReceived = 0;
};

struct UrlSessionTaskMetrics {
    QList<UrlSessionTaskTransactionMetrics> transactionMetrics;
    QDateTime taskIntervalStart; // resumed
    QDateTime taskIntervalEnd;   // completed
    int redirectCount = 0;
};

// A response and its body, as a cache would keep them.
struct CachedUrlResponse {
    UrlResponse response;
    QByteArray data;

    bool operator==(const CachedUrlResponse &other) const = default;
};

} // namespace tavi::net
