#pragma once

#include "VirAdodoRuda/VADIrivoToken.h"

#include "platform/core/Error.h"

#include <optional>

namespace VAD {

// What a caller gets: the token, or a placeholder token that no service accepts
// together with the error.
class VADIrivoTokenResult {
public:
    VADIrivoTokenResult(VADIrivoToken token, std::optional<tavi::Error> error)
        : m_token(std::move(token)),
          m_error(std::move(error))
    {
    }
    explicit VADIrivoTokenResult(VADIrivoToken token) : VADIrivoTokenResult(std::move(token), std::nullopt) {}
    explicit VADIrivoTokenResult(tavi::Error error) : VADIrivoTokenResult(placeholderToken(), std::move(error)) {}

    const VADIrivoToken &token() const { return m_token; }
    const std::optional<tavi::Error> &error() const { return m_error; }

    // Base64 of {"error":"UNKNOWN_ERROR"}, expired since the distant past.
    static VADIrivoToken placeholderToken()
    {
        return VADIrivoToken(QStringLiteral("eyJlcnJvciI6IlVOS05PV05fRVJST1IifQ=="),
                             QDateTime::fromSecsSinceEpoch(-62135596800LL, Qt::UTC), QDateTime::currentDateTimeUtc());
    }

private:
    VADIrivoToken m_token;
    std::optional<tavi::Error> m_error;
};

} // namespace VAD
