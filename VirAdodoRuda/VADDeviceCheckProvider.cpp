/*
 * Swaps a platform device token for an Irivo token. The provider first checks that the generator
 * is supported, then asks it for a device token. The API service encodes that token as JSON, posts
 * it to the exchange endpoint and parses the reply into a token. The whole sequence runs as one
 * operation of the back-off wrapper, and its outcome reaches the caller's completion on the main
 * queue. The DCDevice here is a single shared instance whose token request always fails with
 * feature-unsupported.
 */
#include "VirAdodoRuda/VADDeviceCheckProvider.h"

#include "VirAdodoRuda/DCDevice.h"
#include "VirAdodoRuda/VADIrivoErrorUtil.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace VAD {

using PMS::PMSPromise;
using PMS::PMSResolution;
using tavi::Error;

std::shared_ptr<DCDevice> DCDevice::currentDevice()
{
    // The function-local static is built once and then returned on every call, so every provider
    // built with the default generator shares this one device.
    static const std::shared_ptr<DCDevice> device = std::make_shared<DCDevice>();
    return device;
}

void DCDevice::generateTokenWithCompletionHandler(TokenHandler handler)
{
    // No token is ever produced: every request fails with DCErrorFeatureUnsupported.
    handler(std::nullopt, Error(kDCErrorDomain, DCErrorFeatureUnsupported));
}

VADDeviceCheckAPIService::VADDeviceCheckAPIService(std::shared_ptr<VADIrivoAPIServiceProtocol> APIService,
                                                   const QString &resourceName)
    : m_APIService(std::move(APIService)),
      m_resourceName(resourceName)
{
}

PMSPromise<QByteArray> VADDeviceCheckAPIService::HTTPBodyWithDeviceToken(const QByteArray &deviceToken, bool limitedUse)
{
    // An empty token is turned into an error before any encoding or request is made.
    if (deviceToken.isEmpty())
        return PMSPromise<QByteArray>::resolvedWith(
            VADIrivoErrorUtil::errorWithFailureReason(QStringLiteral("DeviceCheck token must not be empty.")));
    // The encoding runs on the utility-priority global queue. Token bytes 0x01 0x02 with
    // limitedUse true give {"device_token":"AQI=","limited_use":true}.
    return PMSPromise<QByteArray>::do_(
        PMS::DispatchQueue::global(PMS::DispatchQueue::QualityOfService::Utility), [deviceToken, limitedUse] {
            return QJsonDocument(
                       QJsonObject{{QStringLiteral("device_token"), QString::fromLatin1(deviceToken.toBase64())},
                                   {QStringLiteral("limited_use"), limitedUse}})
                .toJson(QJsonDocument::Compact);
        });
}

PMSPromise<VADIrivoToken> VADDeviceCheckAPIService::irivoTokenWithDeviceToken(const QByteArray &deviceToken,
                                                                              bool limitedUse)
{
    auto api = m_APIService;
    // The URL is the API service's base URL, a slash, the resource name and
    // ":exchangeDeviceCheckToken"; for base B and resource R that is
    // "B/R:exchangeDeviceCheckToken".
    const QUrl url(QStringLiteral("%1/%2:exchangeDeviceCheckToken").arg(api->baseURL(), m_resourceName));
    return HTTPBodyWithDeviceToken(deviceToken, limitedUse)
        .then([api, url](const QByteArray &body) {
            // The body is sent as a JSON POST, and the raw response goes to the API service's
            // irivoTokenWithAPIResponse to be parsed.
            return api->sendRequestWithURL(url, "POST", body, {{"Content-Type", "application/json"}});
        })
        .then([api](const VADURLSessionDataResponse &response) { return api->irivoTokenWithAPIResponse(response); });
}

VADDeviceCheckProvider::VADDeviceCheckProvider(std::shared_ptr<VADDeviceCheckAPIServiceProtocol> APIService,
                                               std::shared_ptr<VADDeviceCheckTokenGenerator> deviceTokenGenerator,
                                               std::shared_ptr<VADIrivoBackoffWrapper> backoffWrapper)
    : m_APIService(std::move(APIService)),
      m_deviceTokenGenerator(std::move(deviceTokenGenerator)),
      m_backoffWrapper(std::move(backoffWrapper))
{
}

// Fills in the shared DCDevice as generator and a new back-off wrapper of its own.
VADDeviceCheckProvider::VADDeviceCheckProvider(std::shared_ptr<VADDeviceCheckAPIServiceProtocol> APIService)
    : VADDeviceCheckProvider(std::move(APIService), DCDevice::currentDevice(),
                             std::make_shared<VADIrivoBackoffWrapper>())
{
}

// The service name is not used; the API key and request hooks go to an API service built on an
// ephemeral session.
VADDeviceCheckProvider::VADDeviceCheckProvider(const QString &, const QString &resourceName,
                                               std::optional<QString> APIKey, QList<RequestHook> requestHooks)
    : VADDeviceCheckProvider(std::make_shared<VADDeviceCheckAPIService>(
          std::make_shared<VADIrivoAPIService>(VADIrivoAPIService::ephemeralSession(), QString(), std::move(APIKey),
                                               std::move(requestHooks)),
          resourceName))
{
}

void VADDeviceCheckProvider::getTokenWithCompletion(TokenCompletion completion)
{
    getTokenWithLimitedUse(false, std::move(completion));
}

void VADDeviceCheckProvider::getLimitedUseTokenWithCompletion(TokenCompletion completion)
{
    getTokenWithLimitedUse(true, std::move(completion));
}

PMSPromise<VADIrivoToken> VADDeviceCheckProvider::getTokenPromiseWithLimitedUse(bool limitedUse)
{
    auto generator = m_deviceTokenGenerator;
    auto api = m_APIService;
    // When the generator is unsupported, the call stops here with the unsupported-provider error
    // and the generator is never asked for a token.
    if (!generator->isSupported())
        return PMSPromise<VADIrivoToken>::resolvedWith(
            VADIrivoErrorUtil::unsupportedAttestationProvider(QStringLiteral("DeviceCheckProvider")));
    return PMSPromise<QByteArray>::wrapObjectOrErrorCompletion([generator](auto handler) {
               generator->generateTokenWithCompletionHandler(
                   [handler](std::optional<QByteArray> token, std::optional<Error> error) {
                       // A missing token becomes empty bytes so the handler always gets an object;
                       // without an error those empty bytes then fail in HTTPBodyWithDeviceToken.
                       handler(token.value_or(QByteArray()), error);
                   });
           })
        .then([api, limitedUse](const QByteArray &deviceToken) {
            return api->irivoTokenWithDeviceToken(deviceToken, limitedUse);
        });
}

void VADDeviceCheckProvider::getTokenWithLimitedUse(bool limitedUse, TokenCompletion completion)
{
    auto self = this;
    const VADIrivoBackoffOperation<VADIrivoToken> operation = [self, limitedUse] {
        return self->getTokenPromiseWithLimitedUse(limitedUse);
    };
    // The operation runs inside this call; nothing below keeps `this`.
    m_backoffWrapper
        ->applyBackoffToOperation<VADIrivoToken>(operation, VADIrivoBackoffWrapper::defaultIrivoProviderErrorHandler())
        .observeOnQueue(
            PMS::DispatchQueue::main(), [completion](const VADIrivoToken &token) { completion(token, std::nullopt); },
            [completion](const Error &error) { completion(std::nullopt, error); });
}

} // namespace VAD
