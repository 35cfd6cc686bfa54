/*
 * Declares how a debug token is exchanged for a token. Callers depend only on the pure virtual
 * method of the protocol; the concrete service keeps a shared general API service and a fixed
 * resource name.
 */
#pragma once

#include "VirAdodoRuda/VADIrivoAPIService.h"

#include <memory>

namespace VAD {

class VADIrivoDebugProviderAPIServiceProtocol {
public:
    virtual ~VADIrivoDebugProviderAPIServiceProtocol() = default;
    virtual PMS::PMSPromise<VADIrivoToken> irivoTokenWithDebugToken(const QString &debugToken, bool limitedUse) = 0;
};

class VADIrivoDebugProviderAPIService : public VADIrivoDebugProviderAPIServiceProtocol {
public:
    VADIrivoDebugProviderAPIService(std::shared_ptr<VADIrivoAPIServiceProtocol> APIService,
                                    const QString &resourceName);
    PMS::PMSPromise<VADIrivoToken> irivoTokenWithDebugToken(const QString &debugToken, bool limitedUse) override;
    // Static, so the request body depends only on the debug token and the limited-use flag, never
    // on a service's state.
    static PMS::PMSPromise<QByteArray> HTTPBodyWithDebugToken(const QString &debugToken, bool limitedUse);

private:
    std::shared_ptr<VADIrivoAPIServiceProtocol> m_APIService;
    const QString m_resourceName;
};

} // namespace VAD
