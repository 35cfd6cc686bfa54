#pragma once

#include "KVSSessionFetcher/ProtectionSpace.h"
#include "KVSSessionFetcher/ServerTrust.h"
#include "KVSSessionFetcher/UrlCredential.h"
#include "KVSSessionFetcher/UrlResponse.h"

#include <optional>

namespace tavi::net {

// A server or proxy asking who we are, or a certificate Qt does not trust.
struct AuthenticationChallenge {
    ProtectionSpace protectionSpace;
    int previousFailureCount = 0;
    std::optional<ServerTrust> serverTrust;
    std::optional<UrlResponse> failureResponse;
};

} // namespace tavi::net
