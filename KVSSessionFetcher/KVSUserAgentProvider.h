#pragma once

#include <QString>

#include <optional>

// The source of the User-Agent header of fetches.
class KVSUserAgentProvider {
public:
    virtual ~KVSUserAgentProvider() = default;
    // Known without work, or nullopt while it must still be computed.
    virtual std::optional<QString> cachedUserAgent() const = 0;
    virtual QString userAgent() = 0;
};
