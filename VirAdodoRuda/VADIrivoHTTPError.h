#pragma once

#include "platform/core/Error.h"

#include "KVSSessionFetcher/UrlResponse.h"

#include <optional>

namespace VAD {

// A failed HTTP answer of the service, as an error of the client's domain (code 0)
// that still carries the response and its body.
class VADIrivoHTTPError {
public:
    static tavi::Error initWithHTTPResponse(const tavi::net::UrlResponse &response, const QByteArray &data);
    static QVariantMap userInfoWithHTTPResponse(const tavi::net::UrlResponse &response, const QByteArray &data);

    static bool isHTTPError(const tavi::Error &error);
    // The status of an HTTP error, nothing for any other error.
    static std::optional<int> statusCode(const tavi::Error &error);
    static QByteArray data(const tavi::Error &error);
};

} // namespace VAD
