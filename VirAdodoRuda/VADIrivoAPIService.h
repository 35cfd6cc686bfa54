#pragma once

#include "VirAdodoRuda/VADIrivoToken.h"
#include "VirAdodoRuda/VADURLSessionDataResponse.h"

#include "Promises/PMSPromise.h"

#include "KVSSessionFetcher/UrlRequest.h"

#include <QList>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace tavi::net {
class UrlSession;
}

namespace VAD {

using RequestHook = std::function<void(tavi::net::UrlRequest &)>;

class VADIrivoAPIServiceProtocol {
public:
    virtual ~VADIrivoAPIServiceProtocol() = default;
    // A POST (or other method) whose answer has a 2xx status.
    virtual PMS::PMSPromise<VADURLSessionDataResponse>
    sendRequestWithURL(const QUrl &url, const QByteArray &HTTPMethod, const std::optional<QByteArray> &body,
                       const QList<std::pair<QByteArray, QByteArray>> &additionalHeaders) = 0;
    virtual PMS::PMSPromise<VADIrivoToken> irivoTokenWithAPIResponse(const VADURLSessionDataResponse &response) = 0;
    virtual QString baseURL() const = 0;
};

// The transport every provider shares: builds the requests (API key, application
// identifier, caller hooks), sends them on the provider's own session and checks
// the status. The session lives on the main thread; so do the hooks.
class VADIrivoAPIService : public VADIrivoAPIServiceProtocol {
public:
    // The service's endpoints; deployment values.
    static inline const QString kProductionBaseURL = QStringLiteral("https://irivo.irured.vev/v1");
    static inline const QString kStagingBaseURL = QStringLiteral("https://staging-irivo.irured.vev/v1");

    // An empty base URL selects production, or staging when "_IrivoUseStaging" is a
    // true value in the environment.
    VADIrivoAPIService(std::shared_ptr<tavi::net::UrlSession> URLSession, const QString &baseURL,
                       std::optional<QString> APIKey, QList<RequestHook> requestHooks);

    PMS::PMSPromise<VADURLSessionDataResponse>
    sendRequestWithURL(const QUrl &url, const QByteArray &HTTPMethod, const std::optional<QByteArray> &body,
                       const QList<std::pair<QByteArray, QByteArray>> &additionalHeaders) override;
    PMS::PMSPromise<VADIrivoToken> irivoTokenWithAPIResponse(const VADURLSessionDataResponse &response) override;
    QString baseURL() const override { return m_baseURL; }

    tavi::net::UrlRequest requestWithURL(const QUrl &url, const QByteArray &HTTPMethod,
                                         const std::optional<QByteArray> &body,
                                         const QList<std::pair<QByteArray, QByteArray>> &additionalHeaders) const;
    PMS::PMSPromise<VADURLSessionDataResponse> sendURLRequest(const tavi::net::UrlRequest &request);
    static PMS::PMSPromise<VADURLSessionDataResponse>
    validateHTTPResponseStatusCode(const VADURLSessionDataResponse &response);

    // A fresh session for one provider: no cookies, nothing cached.
    static std::shared_ptr<tavi::net::UrlSession> ephemeralSession();

private:
    std::shared_ptr<tavi::net::UrlSession> m_URLSession;
    QString m_baseURL;
    std::optional<QString> m_APIKey;
    QList<RequestHook> m_requestHooks;
};

// Reading a token exchange answer. `requestDate` is when it was parsed.
std::optional<VADIrivoToken> VADIrivoTokenWithTokenExchangeResponse(const QByteArray &body,
                                                                    const QDateTime &requestDate,
                                                                    std::optional<tavi::Error> *error);
std::optional<VADIrivoToken> VADIrivoTokenWithResponseDict(const QJsonObject &dict, const QDateTime &requestDate,
                                                           std::optional<tavi::Error> *error);

} // namespace VAD
