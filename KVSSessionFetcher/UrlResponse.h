#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QUrl>

#include <optional>
#include <utility>

namespace tavi::net {

// What a server answered. Responses of schemes without a status (data:, file:)
// carry statusCode 0 and isHttp false.
struct UrlResponse {
    QUrl url;
    bool isHttp = false;
    int statusCode = 0;
    QByteArray httpVersion;
    QList<std::pair<QByteArray, QByteArray>> headers;
    qint64 expectedContentLength = -1;

    std::optional<QByteArray> value(QByteArrayView field) const;
    bool operator==(const UrlResponse &other) const = default;
};

enum class ResponseDisposition { Cancel, Allow, BecomeDownload, BecomeStream };

} // namespace tavi::net
