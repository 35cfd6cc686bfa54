/*
 * Speaks the token service's key-attestation HTTP protocol, and supplies a platform attestation
 * service that always fails. Each request URL joins the API service's base URL, the resource name
 * and an endpoint. Request bodies are encoded as compact JSON, and answers are parsed on the
 * global background queue. A challenge comes from a POST with no body; an attestation is exchanged
 * for an artifact plus a token; later, an assertion plus the artifact is exchanged for a token.
 * Answers must be JSON objects with strictly decoded Base64 fields, and any parse failure rejects
 * with an error naming the cause.
 */
#include "VirAdodoRuda/VADAppAttestAPIService.h"

#include "VirAdodoRuda/DCAppAttestService.h"
#include "VirAdodoRuda/VADIrivoErrorUtil.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace VAD {

using PMS::PMSPromise;
using PMS::PMSResolution;
using tavi::Error;

namespace {
PMS::QueuePtr backgroundQueue()
{
    return PMS::DispatchQueue::global();
}

// Decoding aborts on any character outside the Base64 alphabet, and text holding a newline is
// refused as well, so wrapped Base64 counts as invalid. Characters outside Latin-1 become '?'
// under toLatin1 and so also fail.
std::optional<QByteArray> strictBase64(const QString &text)
{
    auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || text.contains(QLatin1Char('\n')))
        return std::nullopt;
    return *decoded;
}

QByteArray jsonBody(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Sent only with the two POSTs that carry a JSON body; the challenge request sends no headers.
const QList<std::pair<QByteArray, QByteArray>> kJSONHeaders{{"Content-Type", "application/json"}};

// Yields the object only when the top-level value is a JSON object, and otherwise always writes
// *error, so the pointer must not be null. Valid JSON that is an array or scalar gives a
// serialization error with no underlying cause; broken JSON wraps Qt's message in a Cocoa-domain
// error with code 3840.
std::optional<QJsonObject> parseObject(const QByteArray &data, std::optional<Error> *error)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
    if (document.isObject())
        return document.object();
    std::optional<Error> underlying;
    if (parseError.error != QJsonParseError::NoError)
        underlying = Error(QStringLiteral("NSCocoaErrorDomain"), 3840,
                           {{Error::localizedDescriptionKey, parseError.errorString()}});
    *error = VADIrivoErrorUtil::JSONSerializationError(underlying);
    return std::nullopt;
}
} // namespace

// A function-local static, so the instance is built once, on the first call, and the same pointer
// is returned every time.
std::shared_ptr<DCAppAttestService> DCAppAttestService::sharedService()
{
    static const std::shared_ptr<DCAppAttestService> service = std::make_shared<DCAppAttestService>();
    return service;
}

// The handler runs synchronously, before this returns, with no key and the feature-unsupported
// error; the two methods below do the same.
void DCAppAttestService::generateKeyWithCompletionHandler(KeyHandler handler)
{
    handler(std::nullopt, Error(kDCErrorDomain, DCErrorFeatureUnsupported));
}

void DCAppAttestService::attestKey(const QString &, const QByteArray &, DataHandler handler)
{
    handler(std::nullopt, Error(kDCErrorDomain, DCErrorFeatureUnsupported));
}

void DCAppAttestService::generateAssertion(const QString &, const QByteArray &, DataHandler handler)
{
    handler(std::nullopt, Error(kDCErrorDomain, DCErrorFeatureUnsupported));
}

// Checks run in this order and the first failure wins: empty body, non-object JSON, artifact not a
// strict Base64 string, irivoToken not an object, then token parsing. requestDate is only passed
// on to the token parser.
std::optional<VADAppAttestAttestationResponse>
VADAppAttestAttestationResponse::initWithResponseData(const QByteArray &data, const QDateTime &requestDate,
                                                      std::optional<Error> *error)
{
    if (data.isEmpty()) {
        *error = VADIrivoErrorUtil::errorWithFailureReason(
            QStringLiteral("Failed to parse the initial handshake response. Empty server response body."));
        return std::nullopt;
    }
    const auto object = parseObject(data, error);
    if (!object)
        return std::nullopt;
    const QJsonValue artifactValue = object->value(QStringLiteral("artifact"));
    // An artifact that is present but is a number or bad Base64 is reported the same way as an
    // absent one.
    const auto artifact = artifactValue.isString() ? strictBase64(artifactValue.toString()) : std::nullopt;
    if (!artifact) {
        *error = VADIrivoErrorUtil::appAttestAttestationResponseErrorWithMissingField(QStringLiteral("artifact"));
        return std::nullopt;
    }
    const QJsonValue tokenValue = object->value(QStringLiteral("irivoToken"));
    if (!tokenValue.isObject()) {
        *error = VADIrivoErrorUtil::appAttestAttestationResponseErrorWithMissingField(QStringLiteral("irivoToken"));
        return std::nullopt;
    }
    auto token = VADIrivoTokenWithResponseDict(tokenValue.toObject(), requestDate, error);
    if (!token)
        return std::nullopt;
    return VADAppAttestAttestationResponse{*artifact, *token};
}

VADAppAttestAPIService::VADAppAttestAPIService(std::shared_ptr<VADIrivoAPIServiceProtocol> APIService,
                                               const QString &resourceName)
    : m_APIService(std::move(APIService)),
      m_resourceName(resourceName)
{
}

// No escaping is done: base URL "B", resource "R" and endpoint "E" give "B/R:E".
QUrl VADAppAttestAPIService::URLForEndpoint(const QString &endpoint) const
{
    return QUrl(QStringLiteral("%1/%2:%3").arg(m_APIService->baseURL(), m_resourceName, endpoint));
}

// Static, so it works without an instance. An empty body gets a failure-reason error; a body that
// is not a JSON object gets the error from parseObject.
std::optional<QByteArray> VADAppAttestAPIService::randomChallengeFromResponseBody(const QByteArray &body,
                                                                                  std::optional<Error> *error)
{
    if (body.isEmpty()) {
        *error = VADIrivoErrorUtil::errorWithFailureReason(QStringLiteral("Empty server response body."));
        return std::nullopt;
    }
    const auto object = parseObject(body, error);
    if (!object)
        return std::nullopt;
    const QJsonValue challenge = object->value(QStringLiteral("challenge"));
    // A challenge that is not Base64 would be signed as empty bytes: refused like a missing one.
    const auto bytes = challenge.isString() ? strictBase64(challenge.toString()) : std::nullopt;
    if (!bytes) {
        *error = VADIrivoErrorUtil::irivoTokenResponseErrorWithMissingField(QStringLiteral("challenge"));
        return std::nullopt;
    }
    return bytes;
}

// Sends a POST with no body and no headers; a body that fails to parse becomes a rejection on the
// background queue.
PMSPromise<QByteArray> VADAppAttestAPIService::getRandomChallenge()
{
    auto api = m_APIService;
    return api
        ->sendRequestWithURL(URLForEndpoint(QStringLiteral("generateAppAttestChallenge")), "POST", std::nullopt, {})
        .then(backgroundQueue(), [](const VADURLSessionDataResponse &response) {
            std::optional<Error> error;
            const auto challenge = randomChallengeFromResponseBody(response.HTTPBody, &error);
            return challenge ? PMSResolution<QByteArray>(*challenge) : PMSResolution<QByteArray>(*error);
        });
}

PMSPromise<VADAppAttestAttestationResponse>
VADAppAttestAPIService::attestKeyWithAttestation(const QByteArray &attestation, const QString &keyID,
                                                 const QByteArray &challenge, bool limitedUse)
{
    using Response = VADAppAttestAttestationResponse;
    // Rejects at once, with no network request, when any of the three inputs is empty.
    if (attestation.isEmpty() || keyID.isEmpty() || challenge.isEmpty())
        return PMSPromise<Response>::resolvedWith(
            VADIrivoErrorUtil::errorWithFailureReason(QStringLiteral("Missing or empty request parameter.")));
    // The lambdas capture this shared API service and the URL by value, not this object, so later
    // steps don't touch this instance.
    auto api = m_APIService;
    const QUrl url = URLForEndpoint(QStringLiteral("exchangeAppAttestAttestation"));
    return PMSPromise<QByteArray>::do_(
               backgroundQueue(),
               [attestation, keyID, challenge, limitedUse] {
                   // key_id goes as plain text, the attestation and challenge as standard Base64
                   // text, and limited_use as a JSON boolean.
                   return jsonBody(
                       {{QStringLiteral("key_id"), keyID},
                        {QStringLiteral("attestation_statement"), QString::fromLatin1(attestation.toBase64())},
                        {QStringLiteral("challenge"), QString::fromLatin1(challenge.toBase64())},
                        {QStringLiteral("limited_use"), limitedUse}});
               })
        .then([api, url](const QByteArray &body) { return api->sendRequestWithURL(url, "POST", body, kJSONHeaders); })
        .then(backgroundQueue(), [](const VADURLSessionDataResponse &response) {
            std::optional<Error> error;
            auto parsed = Response::initWithResponseData(response.HTTPBody, QDateTime::currentDateTimeUtc(), &error);
            return parsed ? PMSResolution<Response>(*parsed) : PMSResolution<Response>(*error);
        });
}

PMSPromise<VADIrivoToken> VADAppAttestAPIService::getIrivoTokenWithArtifact(const QByteArray &artifact,
                                                                            const QByteArray &challenge,
                                                                            const QByteArray &assertion,
                                                                            bool limitedUse)
{
    if (artifact.isEmpty() || challenge.isEmpty() || assertion.isEmpty())
        return PMSPromise<VADIrivoToken>::resolvedWith(
            VADIrivoErrorUtil::errorWithFailureReason(QStringLiteral("Missing or empty request parameter.")));
    auto api = m_APIService;
    const QUrl url = URLForEndpoint(QStringLiteral("exchangeAppAttestAssertion"));
    // Same empty-input guard as attestation. Unlike attestation, the answer is parsed by the API
    // service's own irivoTokenWithAPIResponse, and the last two steps name no queue.
    return PMSPromise<QByteArray>::do_(
               backgroundQueue(),
               [artifact, challenge, assertion, limitedUse] {
                   return jsonBody({{QStringLiteral("artifact"), QString::fromLatin1(artifact.toBase64())},
                                    {QStringLiteral("challenge"), QString::fromLatin1(challenge.toBase64())},
                                    {QStringLiteral("assertion"), QString::fromLatin1(assertion.toBase64())},
                                    {QStringLiteral("limited_use"), limitedUse}});
               })
        .then([api, url](const QByteArray &body) { return api->sendRequestWithURL(url, "POST", body, kJSONHeaders); })
        .then([api](const VADURLSessionDataResponse &response) { return api->irivoTokenWithAPIResponse(response); });
}

} // namespace VAD
