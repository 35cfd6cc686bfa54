/*
 * Declares the DeviceCheck exchange service and the provider built on it. The service interface
 * lets the provider use any exchanger, and the concrete service sends the HTTP request. The
 * provider's constructors chain into each other: the string one builds the API service, the
 * one-argument one adds the default generator and back-off wrapper, and the three-argument one
 * stores everything.
 */
#pragma once

#include "VirAdodoRuda/VADDeviceCheckTokenGenerator.h"
#include "VirAdodoRuda/VADIrivoAPIService.h"
#include "VirAdodoRuda/VADIrivoBackoffWrapper.h"
#include "VirAdodoRuda/VADIrivoProvider.h"

#include <memory>

namespace VAD {

class VADDeviceCheckAPIServiceProtocol {
public:
    virtual ~VADDeviceCheckAPIServiceProtocol() = default;
    virtual PMS::PMSPromise<VADIrivoToken> irivoTokenWithDeviceToken(const QByteArray &deviceToken,
                                                                     bool limitedUse) = 0;
};

class VADDeviceCheckAPIService : public VADDeviceCheckAPIServiceProtocol {
public:
    VADDeviceCheckAPIService(std::shared_ptr<VADIrivoAPIServiceProtocol> APIService, const QString &resourceName);
    PMS::PMSPromise<VADIrivoToken> irivoTokenWithDeviceToken(const QByteArray &deviceToken, bool limitedUse) override;
    // Static and pure apart from the encoding queue; an empty token resolves with an error.
    static PMS::PMSPromise<QByteArray> HTTPBodyWithDeviceToken(const QByteArray &deviceToken, bool limitedUse);

private:
    std::shared_ptr<VADIrivoAPIServiceProtocol> m_APIService;
    // Fixed at construction; it becomes the path segment before ":exchangeDeviceCheckToken".
    const QString m_resourceName;
};

// Exchanges the platform's device token, behind the back-off gate. On this platform
// the device reports the service unsupported.
class VADDeviceCheckProvider : public VADIrivoProvider {
public:
    VADDeviceCheckProvider(std::shared_ptr<VADDeviceCheckAPIServiceProtocol> APIService,
                           std::shared_ptr<VADDeviceCheckTokenGenerator> deviceTokenGenerator,
                           std::shared_ptr<VADIrivoBackoffWrapper> backoffWrapper);
    explicit VADDeviceCheckProvider(std::shared_ptr<VADDeviceCheckAPIServiceProtocol> APIService);
    // serviceName is accepted but ignored.
    VADDeviceCheckProvider(const QString &serviceName, const QString &resourceName, std::optional<QString> APIKey,
                           QList<RequestHook> requestHooks);

    void getTokenWithCompletion(TokenCompletion completion) override;
    void getLimitedUseTokenWithCompletion(TokenCompletion completion) override;

private:
    // Both public entry points come here and differ only in limitedUse.
    void getTokenWithLimitedUse(bool limitedUse, TokenCompletion completion);
    PMS::PMSPromise<VADIrivoToken> getTokenPromiseWithLimitedUse(bool limitedUse);

    std::shared_ptr<VADDeviceCheckAPIServiceProtocol> m_APIService;
    std::shared_ptr<VADDeviceCheckTokenGenerator> m_deviceTokenGenerator;
    std::shared_ptr<VADIrivoBackoffWrapper> m_backoffWrapper;
};

} // namespace VAD
