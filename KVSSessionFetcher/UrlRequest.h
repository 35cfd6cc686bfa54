#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QUrl>

#include <optional>
#include <utility>

namespace tavi::net {

// A request as the session layer sends it. Header names keep the caller's
// spelling; every lookup ignores case.
struct UrlRequest {
    static constexpr double kDefaultTimeoutInterval = 60.0; // seconds without any traffic

    QUrl url;
    QByteArray httpMethod = "GET";
    QList<std::pair<QByteArray, QByteArray>> headers;
    std::optional<QByteArray> httpBody;
    double timeoutInterval = kDefaultTimeoutInterval;

    UrlRequest() = default;
    explicit UrlRequest(QUrl u) : url(std::move(u)) {}

    std::optional<QByteArray> value(QByteArrayView field) const;
    bool hasValue(QByteArrayView field) const { return value(field).has_value(); }
    // Replaces every header of that name; nullopt removes it.
    void setValue(std::optional<QByteArray> value, QByteArrayView field);

    bool operator==(const UrlRequest &other) const = default;
};

// Same scheme, host and port (the scheme's default when none is given).
bool isSameOrigin(const QUrl &a, const QUrl &b);

// Headers that carry credentials for one origin only.
void removeCredentialHeaders(UrlRequest &request);

} // namespace tavi::net
