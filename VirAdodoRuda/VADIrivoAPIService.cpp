/*
 * Implements the HTTP transport that token providers share, plus the parsing of token-exchange
 * answers. The constructor fixes the base URL: an explicit one, else staging when the environment
 * flag reads as true, else production. sendRequestWithURL builds the request, adding headers and
 * hooks, and runs it as a data task started on the main queue. It turns transport failures into
 * API errors and then fails any non-2xx status with an error built from the response.
 * irivoTokenWithAPIResponse parses the body on a global queue into a token that expires the
 * answer's ttl after the moment of parsing.
 */
#include "VirAdodoRuda/VADIrivoAPIService.h"

#include "VirAdodoRuda/VADIrivoErrorUtil.h"
#include "VirAdodoRuda/VADIrivoLogger.h"

#include "KVSSessionFetcher/UrlSession.h"
#include "KVSSessionFetcher/UrlSessionConfiguration.h"
#include "KVSSessionFetcher/UrlSessionTask.h"

#include "platform/core/AppConfig.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

namespace VAD {

using PMS::PMSPromise;
using tavi::Error;

namespace {
// The text rules of a boolean in the environment: a leading "Y", "y", "T", "t" or a
// non-zero number, after optional spaces and sign.
bool environmentBool(const QByteArray &value)
{
    const QByteArray v = value.trimmed();
    if (v.isEmpty())
        return false;
    const char c = v.at(0);
    if (c == 'Y' || c == 'y' || c == 'T' || c == 't')
        return true;
    // After an optional sign, leading zeros are skipped. So "+007" reaches '7' and is true, "000"
    // runs off the end and is false, and "0x1" stops at 'x' and is false.
    qsizetype i = (c == '+' || c == '-') ? 1 : 0;
    while (i < v.size() && v.at(i) == '0')
        ++i;
    return i < v.size() && v.at(i) >= '1' && v.at(i) <= '9';
}
} // namespace

VADIrivoAPIService::VADIrivoAPIService(std::shared_ptr<tavi::net::UrlSession> URLSession, const QString &baseURL,
                                       std::optional<QString> APIKey, QList<RequestHook> requestHooks)
    : m_URLSession(std::move(URLSession)),
      m_APIKey(std::move(APIKey)),
      m_requestHooks(std::move(requestHooks))
{
    // An explicit base URL always wins; the environment flag is read only when none is given.
    if (!baseURL.isEmpty()) {
        m_baseURL = baseURL;
    } else if (qEnvironmentVariableIsSet("_IrivoUseStaging") && environmentBool(qgetenv("_IrivoUseStaging"))) {
        m_baseURL = kStagingBaseURL;
        VADIrivoLogMessage(
            2003, VADIrivoLogLevelInfo,
            QStringLiteral("Red Irivo staging environment enabled. API calls will be routed to %1.").arg(m_baseURL));
    } else {
        m_baseURL = kProductionBaseURL;
    }
}

std::shared_ptr<tavi::net::UrlSession> VADIrivoAPIService::ephemeralSession()
{
    return tavi::net::UrlSession::create(tavi::net::UrlSessionConfiguration::ephemeral(), nullptr);
}

tavi::net::UrlRequest
VADIrivoAPIService::requestWithURL(const QUrl &url, const QByteArray &HTTPMethod, const std::optional<QByteArray> &body,
                                   const QList<std::pair<QByteArray, QByteArray>> &additionalHeaders) const
{
    tavi::net::UrlRequest request(url);
    request.httpMethod = HTTPMethod;
    request.httpBody = body;
    // The key header is sent only when a key was supplied.
    if (m_APIKey)
        request.setValue(m_APIKey->toUtf8(), "X-Goog-Api-Key");
    request.setValue(tavi::config::appId().toUtf8(), "X-Ios-Bundle-Identifier");
    // Caller headers are set after the fixed ones, and the hooks run last on the finished request,
    // so a hook sees and can change everything set above.
    for (const auto &[name, value] : additionalHeaders)
        request.setValue(value, name);
    // Empty function objects in the hook list are skipped, not called.
    for (const RequestHook &hook : m_requestHooks) {
        if (hook)
            hook(request);
    }
    return request;
}

PMSPromise<VADURLSessionDataResponse> VADIrivoAPIService::sendURLRequest(const tavi::net::UrlRequest &request)
{
    // The shared_ptr copy captured by the lambda keeps the session alive until the task is created
    // and started, even if the service is destroyed first.
    auto session = m_URLSession;
    // The session belongs to the main thread: the task is made and started there.
    auto sent = PMSPromise<VADURLSessionDataResponse>::async(
        PMS::DispatchQueue::main(), [session, request](auto fulfill, auto reject) {
            auto task = session->dataTask(request, [fulfill, reject](std::optional<QByteArray> data,
                                                                     std::optional<tavi::net::UrlResponse> response,
                                                                     std::optional<Error> error) {
                // An error wins over any data it arrives with. A missing response or body becomes
                // a default response or an empty body, and the status check then judges it.
                if (error) {
                    reject(*error);
                    return;
                }
                fulfill(VADURLSessionDataResponse{response.value_or(tavi::net::UrlResponse{}),
                                                  data.value_or(QByteArray())});
            });
            // Without a task nothing will ever call the handler, so the promise is rejected here;
            // recover below treats this like any other transport failure.
            if (!task) {
                reject(Error(QStringLiteral("NSURLErrorDomain"), -1));
                return;
            }
            task->resume();
        });
    // Every send failure, including the no-task case, is replaced by the error from
    // APIErrorWithNetworkError, so callers see a single error kind for transport problems.
    return sent.recover([](const Error &error) {
        return PMS::PMSResolution<VADURLSessionDataResponse>(VADIrivoErrorUtil::APIErrorWithNetworkError(error));
    });
}

PMSPromise<VADURLSessionDataResponse>
VADIrivoAPIService::validateHTTPResponseStatusCode(const VADURLSessionDataResponse &response)
{
    const int status = response.HTTPResponse.statusCode;
    // Inclusive range: 200 and 204 pass, while 304 or 404 fail.
    if (status >= 200 && status <= 299)
        return PMSPromise<VADURLSessionDataResponse>::resolvedWith(response);
    // The URL, the status and the whole body are logged at debug level before the failure is
    // returned.
    VADIrivoLogMessage(
        3001, VADIrivoLogLevelDebug,
        QStringLiteral("Unexpected API response: %1, body: %2.")
            .arg(QStringLiteral("<response %1 %2>").arg(response.HTTPResponse.url.toString()).arg(status),
                 QString::fromUtf8(response.HTTPBody)));
    return PMSPromise<VADURLSessionDataResponse>::resolvedWith(
        VADIrivoErrorUtil::APIErrorWithHTTPResponse(response.HTTPResponse, response.HTTPBody));
}

PMSPromise<VADURLSessionDataResponse>
VADIrivoAPIService::sendRequestWithURL(const QUrl &url, const QByteArray &HTTPMethod,
                                       const std::optional<QByteArray> &body,
                                       const QList<std::pair<QByteArray, QByteArray>> &additionalHeaders)
{
    // Hooks belong to the embedding code's thread, the main one: the request is
    // built there as well.
    const auto request = requestWithURL(url, HTTPMethod, body, additionalHeaders);
    // The status check runs only after a successful send; a transport error skips it and passes
    // straight through.
    return sendURLRequest(request).then(
        [](const VADURLSessionDataResponse &response) { return validateHTTPResponseStatusCode(response); });
}

PMSPromise<VADIrivoToken> VADIrivoAPIService::irivoTokenWithAPIResponse(const VADURLSessionDataResponse &response)
{
    // The request date is taken when parsing runs, after the round trip, so the token's lifetime
    // is counted from the moment the answer was read.
    return PMSPromise<VADIrivoToken>::do_(PMS::DispatchQueue::global(), [response] {
        std::optional<Error> error;
        auto token = VADIrivoTokenWithTokenExchangeResponse(response.HTTPBody, QDateTime::currentDateTimeUtc(), &error);
        // Each failing path of the parser sets error before returning nullopt, so dereferencing it
        // here is backed by the parser.
        if (!token)
            return PMS::PMSResolution<VADIrivoToken>(*error);
        return PMS::PMSResolution<VADIrivoToken>(*token);
    });
}

std::optional<VADIrivoToken> VADIrivoTokenWithTokenExchangeResponse(const QByteArray &body,
                                                                    const QDateTime &requestDate,
                                                                    std::optional<Error> *error)
{
    // An empty body is refused before JSON parsing, so it gets its own message.
    if (body.isEmpty()) {
        *error = VADIrivoErrorUtil::errorWithFailureReason(QStringLiteral("Empty server response body."));
        return std::nullopt;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    // Valid JSON that is not an object, such as an array, leaves parseError at NoError, so the
    // serialization error then carries no underlying error. Only a real parse failure adds one
    // with the parser's message.
    if (!document.isObject()) {
        std::optional<Error> underlying;
        if (parseError.error != QJsonParseError::NoError)
            underlying = Error(QStringLiteral("NSCocoaErrorDomain"), 3840,
                               {{Error::localizedDescriptionKey, parseError.errorString()}});
        *error = VADIrivoErrorUtil::JSONSerializationError(underlying);
        return std::nullopt;
    }
    return VADIrivoTokenWithResponseDict(document.object(), requestDate, error);
}

std::optional<VADIrivoToken> VADIrivoTokenWithResponseDict(const QJsonObject &dict, const QDateTime &requestDate,
                                                           std::optional<Error> *error)
{
    const QJsonValue token = dict.value(QStringLiteral("token"));
    if (!token.isString()) {
        *error = VADIrivoErrorUtil::irivoTokenResponseErrorWithMissingField(QStringLiteral("token"));
        return std::nullopt;
    }
    const QJsonValue ttlValue = dict.value(QStringLiteral("ttl"));
    const QString ttlText = ttlValue.toString();
    bool ok = false;
    // Every 's' is removed before conversion: "3600s" gives 3600 and "1.5s" gives 1.5. The check
    // below then refuses text that does not convert.
    const double ttl = QString(ttlText).remove(QLatin1Char('s')).toDouble(&ok);
    // A lifetime that is not a positive finite number would make a token that is
    // already expired (or never expires): refused like a missing one.
    if (!ttlValue.isString() || ttlText.isEmpty() || !ok || !std::isfinite(ttl) || ttl <= 0) {
        *error = VADIrivoErrorUtil::irivoTokenResponseErrorWithMissingField(QStringLiteral("ttl"));
        return std::nullopt;
    }
    // The expiry is requestDate plus the ttl rounded to milliseconds: "3600s" adds 3,600,000 ms
    // (one hour), and "1.5s" adds 1500 ms.
    return VADIrivoToken(token.toString(), requestDate.addMSecs(qint64(std::llround(ttl * 1000.0))), requestDate);
}

} // namespace VAD
