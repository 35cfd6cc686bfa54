/*
 * Before generateTokenWithCompletionHandler, callers check isSupported; the handler then gets
 * either a token or an error.
 */
#pragma once

#include "platform/core/Error.h"

#include <QByteArray>

#include <functional>
#include <optional>

namespace VAD {

// The platform's per-device token.
class VADDeviceCheckTokenGenerator {
public:
    using TokenHandler = std::function<void(std::optional<QByteArray>, std::optional<tavi::Error>)>;
    virtual ~VADDeviceCheckTokenGenerator() = default;
    virtual void generateTokenWithCompletionHandler(TokenHandler handler) = 0;
    virtual bool isSupported() const = 0;
};

} // namespace VAD
