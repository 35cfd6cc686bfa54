#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonDocument>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QUrlQuery>

#include <chrono>
#include <optional>
#include <utility>

namespace tavi::testing {

// One request as a loopback server received it, byte for byte. Also used for
// WebSocket upgrade requests.
struct HttpRequest {
    int index = -1;                                   // position in the server's log
    QByteArray method;                                // "POST"
    QByteArray target;                                // as sent: "/v1/x?a=1", or the whole URL to a proxy
    QString path;                                     // target's path alone (no origin, no query), not decoded
    QUrlQuery query;                                  // the query part of target
    QList<std::pair<QByteArray, QByteArray>> headers; // in arrival order, names as sent
    QByteArray body;
    std::chrono::steady_clock::time_point receivedAt;

    // First header of that name, compared case-insensitively; empty when absent.
    QByteArray header(QByteArrayView name) const;
    bool hasHeader(QByteArrayView name) const;
    QList<QByteArray> headerValues(QByteArrayView name) const;
    // Every header name, lower-cased and sorted, to check that nothing extra was sent.
    QStringList headerNames() const;

    // Query value, percent-decoded; empty when absent.
    QString queryValue(const QString &key) const;
    bool hasQueryItem(const QString &key) const { return query.hasQueryItem(key); }

    // The token of an "Authorization: Bearer <token>" header, else empty.
    QByteArray bearerToken() const;
    // The body parsed as JSON; a null document when it is not JSON.
    QJsonDocument json() const;

    // Parses a request line and headers (everything before the blank line).
    // nullopt when the request line or a header line is malformed.
    static std::optional<HttpRequest> parseHead(QByteArrayView head);
};

} // namespace tavi::testing

Q_DECLARE_METATYPE(tavi::testing::HttpRequest)
