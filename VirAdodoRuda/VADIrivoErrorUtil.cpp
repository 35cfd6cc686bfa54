/*
 * Builds the error values the client reports, each in the client's own domain, with a failure
 * reason and, when one is given, the causing error in the user info. The specialised builders
 * choose a code and the reason text. Attestation failures add a text description of the platform
 * error. The second half serves the HTTP error: its error value carries the object itself in the
 * user info under a private key, so fromError and the accessors can recover the response and body.
 * The object also archives to and from a CBOR map.
 */
#include "VirAdodoRuda/VADIrivoErrorUtil.h"

#include "VirAdodoRuda/VADIrivoHTTPError.h"

#include "VazaraVudorazev/VZVAppEnvironmentUtil.h"
#include "VazaraVudorazev/VZVKeychainUtils.h"

#include <QCborArray>
#include <QCborMap>

namespace VAD {

using tavi::Error;

namespace {
// Where the error value keeps the HTTP error object: the value has no other room
// for what the object holds beside its user info.
const QString kHTTPErrorObject = QStringLiteral("VADIrivoHTTPError");
} // namespace

// Shared builder for nearly every error here. A null reason is left out of the user info, while an
// empty but non-null one is stored. For example, errorWithFailureReason(QString()) gives an error
// with no reason entry.
Error VADIrivoErrorUtil::irivoErrorWithCode(qint64 code, const QString &failureReason,
                                            const std::optional<Error> &underlyingError)
{
    QVariantMap info;
    if (!failureReason.isNull())
        info.insert(kNSLocalizedFailureReasonErrorKey, failureReason);
    // The cause travels as a QVariant so that underlyingError can read it back.
    if (underlyingError)
        info.insert(Error::underlyingErrorKey, QVariant::fromValue(*underlyingError));
    return Error(kVADIrivoErrorDomain, code, info);
}

std::optional<Error> VADIrivoErrorUtil::underlyingError(const Error &error)
{
    const QVariant v = error.userInfo.value(Error::underlyingErrorKey);
    // An absent key gives an invalid QVariant, which yields nothing rather than a
    // default-constructed Error.
    if (!v.canConvert<Error>() || !v.isValid())
        return std::nullopt;
    return v.value<Error>();
}

QString VADIrivoErrorUtil::failureReason(const Error &error)
{
    // An error without a reason entry yields an empty string.
    return error.userInfo.value(kNSLocalizedFailureReasonErrorKey).toString();
}

Error VADIrivoErrorUtil::cachedTokenNotFound()
{
    // Both cache misses share the unknown code and have no cause, so only the reason text tells
    // them apart.
    return irivoErrorWithCode(VADIrivoErrorCodeUnknown, QStringLiteral("Cached token not found."), std::nullopt);
}

Error VADIrivoErrorUtil::cachedTokenExpired()
{
    return irivoErrorWithCode(VADIrivoErrorCodeUnknown, QStringLiteral("Cached token expired."), std::nullopt);
}

Error VADIrivoErrorUtil::keychainErrorWithError(const Error &error)
{
    // Only keychain-domain errors get the keychain code and keep their cause. Any other error
    // becomes an unknown error whose reason is copied from it.
    if (error.domain == VZV::kVZVKeychainErrorDomain)
        return irivoErrorWithCode(VADIrivoErrorCodeKeychain, QStringLiteral("Keychain access error."), error);
    return unknownErrorWithError(error);
}

Error VADIrivoErrorUtil::APIErrorWithHTTPResponse(const tavi::net::UrlResponse &response, const QByteArray &data)
{
    // Goes through the HTTP error object so that the response and body stay attached to the
    // resulting error.
    return VADIrivoHTTPError::initWithHTTPResponse(response, data);
}

Error VADIrivoErrorUtil::APIErrorWithNetworkError(const Error &error)
{
    // Transport failures, unlike error responses, get the server-unreachable code and keep the
    // network error as cause.
    return irivoErrorWithCode(VADIrivoErrorCodeServerUnreachable, QStringLiteral("API request error."), error);
}

Error VADIrivoErrorUtil::irivoTokenResponseErrorWithMissingField(const QString &field)
{
    // The field name goes into the text, e.g. field "token" gives "...Field `token` is missing.".
    return irivoErrorWithCode(
        VADIrivoErrorCodeUnknown,
        QStringLiteral("Unexpected app check token response format. Field `%1` is missing.").arg(field), std::nullopt);
}

Error VADIrivoErrorUtil::appAttestAttestationResponseErrorWithMissingField(const QString &field)
{
    return irivoErrorWithCode(
        VADIrivoErrorCodeUnknown,
        QStringLiteral("Unexpected attestation response format. Field `%1` is missing.").arg(field), std::nullopt);
}

// The parser error is optional; without it the error has no cause.
Error VADIrivoErrorUtil::JSONSerializationError(const std::optional<Error> &parserError)
{
    return irivoErrorWithCode(VADIrivoErrorCodeUnknown, QStringLiteral("JSON serialization error."), parserError);
}

Error VADIrivoErrorUtil::unsupportedAttestationProvider(const QString &providerName)
{
    return irivoErrorWithCode(
        VADIrivoErrorCodeUnsupported,
        QStringLiteral("The attestation provider %1 is not supported on current platform and OS version.")
            .arg(providerName),
        std::nullopt);
}

// Lets a caller supply any reason text under the unknown code, with no cause.
Error VADIrivoErrorUtil::errorWithFailureReason(const QString &failureReason)
{
    return irivoErrorWithCode(VADIrivoErrorCodeUnknown, failureReason, std::nullopt);
}

Error VADIrivoErrorUtil::appAttestKeyIDNotFound()
{
    return irivoErrorWithCode(VADIrivoErrorCodeUnknown, QStringLiteral("App attest key ID not found."), std::nullopt);
}

Error VADIrivoErrorUtil::appAttestGenerateKeyFailedWithError(const Error &error)
{
    // The reason ends with the text from errorDescriptionWithDeviceCheckError, and the original
    // error is kept as the cause.
    return irivoErrorWithCode(VADIrivoErrorCodeUnknown,
                              QStringLiteral("Failed to generate a new cryptographic key for use with the App Attest "
                                             "service (`generateKeyWithCompletionHandler:`); %1.")
                                  .arg(errorDescriptionWithDeviceCheckError(error)),
                              error);
}

Error VADIrivoErrorUtil::appAttestAttestKeyFailedWithError(const Error &error, const QString &keyId,
                                                           const QByteArray &clientDataHash)
{
    // Only the key ID's length is recorded, never the ID itself. The client data hash is written
    // as Base64 and the system version is added. For example, a 44-character key ID gives
    // "keyId.length = 44".
    return irivoErrorWithCode(
        VADIrivoErrorCodeUnknown,
        QStringLiteral("Failed to attest the validity of the generated cryptographic key "
                       "(`attestKey:clientDataHash:completionHandler:`); keyId.length = %1, clientDataHash = %2, "
                       "systemVersion = %3; %4.")
            .arg(QString::number(keyId.size()), QString::fromLatin1(clientDataHash.toBase64()),
                 VZV::VZVAppEnvironmentUtil::systemVersion(), errorDescriptionWithDeviceCheckError(error)),
        error);
}

Error VADIrivoErrorUtil::appAttestGenerateAssertionFailedWithError(const Error &error, const QString &keyId,
                                                                   const QByteArray &clientDataHash)
{
    // Same layout as the attestation failure above, for the assertion step.
    return irivoErrorWithCode(
        VADIrivoErrorCodeUnknown,
        QStringLiteral("Failed to create a block of data that demonstrates the legitimacy of the app instance "
                       "(`generateAssertion:clientDataHash:completionHandler:`); keyId.length = %1, clientDataHash = "
                       "%2, systemVersion = %3; %4.")
            .arg(QString::number(keyId.size()), QString::fromLatin1(clientDataHash.toBase64()),
                 VZV::VZVAppEnvironmentUtil::systemVersion(), errorDescriptionWithDeviceCheckError(error)),
        error);
}

Error VADIrivoErrorUtil::unknownErrorWithError(const Error &error)
{
    // Copies the wrapped error's reason, so the new error shows the same text while moving it into
    // the client's domain.
    return irivoErrorWithCode(VADIrivoErrorCodeUnknown, failureReason(error), error);
}

Error VADIrivoErrorUtil::publicDomainErrorWithError(const Error &error)
{
    // Errors already in the client's domain, HTTP errors included, pass through unchanged.
    // Anything else is wrapped, so the result is always in the client's domain.
    if (error.domain == kVADIrivoErrorDomain)
        return error;
    return unknownErrorWithError(error);
}

QString VADIrivoErrorUtil::errorDescriptionWithDeviceCheckError(const Error &error)
{
    // Errors from other domains still show their domain, code and description. For example, domain
    // X with code 5 gives "Unknown Error { domain: X, code: 5 } - ...".
    if (error.domain != kDCErrorDomain) {
        return QStringLiteral("Unknown Error { domain: %1, code: %2 } - %3")
            .arg(error.domain, QString::number(error.code), error.localizedDescription());
    }
    switch (error.code) {
    case DCErrorUnknownSystemFailure:
        return QStringLiteral(
            "DCErrorUnknownSystemFailure - A failure has occurred, such as the failure to generate a token");
    case DCErrorFeatureUnsupported:
        return QStringLiteral("DCErrorFeatureUnsupported - DeviceCheck is unavailable on this device");
    case DCErrorInvalidInput:
        return QStringLiteral("DCErrorInvalidInput - An error code that indicates when your app provides data that "
                              "isn\u2019t formatted correctly");
    case DCErrorInvalidKey:
        return QStringLiteral("DCErrorInvalidKey - An error caused by a failed attempt to use the App Attest key");
    case DCErrorServerUnavailable:
        return QStringLiteral("DCErrorServerUnavailable - An error that indicates a failed attempt to contact the App "
                              "Attest service during an attestation");
    // Codes beyond the five known ones keep their number and localized description.
    default:
        return QStringLiteral("Unknown DCError(%1) - %2")
            .arg(QString::number(error.code), error.localizedDescription());
    }
}

// --- HTTP errors ---

QVariantMap VADIrivoHTTPError::userInfoWithHTTPResponse(const tavi::net::UrlResponse &response, const QByteArray &data)
{
    // The reason lists the URL, the status code and the whole body decoded as UTF-8, so a large
    // response body gives a long reason.
    return {{kNSLocalizedFailureReasonErrorKey,
             QStringLiteral("The server responded with an error: \n - URL: %1 \n - HTTP status code: %2 \n - Response "
                            "body: %3")
                 .arg(response.url.toString(), QString::number(response.statusCode), QString::fromUtf8(data))}};
}

VADIrivoHTTPError::VADIrivoHTTPError(tavi::net::UrlResponse response, QByteArray data)
    : m_HTTPResponse(std::move(response)),
      m_data(std::move(data))
{
}

Error VADIrivoHTTPError::error() const
{
    QVariantMap info = userInfoWithHTTPResponse(m_HTTPResponse, m_data);
    // Stores the object itself so that fromError can recover it. This relies on the metatype
    // declared for the class.
    info.insert(kHTTPErrorObject, QVariant::fromValue(*this));
    // HTTP errors use the unknown code; they are told apart by the carried object, not by the
    // code.
    return Error(kVADIrivoErrorDomain, VADIrivoErrorCodeUnknown, info);
}

Error VADIrivoHTTPError::initWithHTTPResponse(const tavi::net::UrlResponse &response, const QByteArray &data)
{
    return VADIrivoHTTPError(response, data).error();
}

std::optional<VADIrivoHTTPError> VADIrivoHTTPError::fromError(const Error &error)
{
    // Checks the domain first, then requires the stored value to be exactly this type. No value,
    // or a value of another type, gives nothing.
    if (error.domain != kVADIrivoErrorDomain)
        return std::nullopt;
    const QVariant object = error.userInfo.value(kHTTPErrorObject);
    if (object.metaType() != QMetaType::fromType<VADIrivoHTTPError>())
        return std::nullopt;
    return object.value<VADIrivoHTTPError>();
}

bool VADIrivoHTTPError::isHTTPError(const Error &error)
{
    return fromError(error).has_value();
}

std::optional<int> VADIrivoHTTPError::statusCode(const Error &error)
{
    const auto http = fromError(error);
    if (!http)
        return std::nullopt;
    return http->HTTPResponse().statusCode;
}

QByteArray VADIrivoHTTPError::data(const Error &error)
{
    const auto http = fromError(error);
    // A non-HTTP error gives an empty body, just like an HTTP error with an empty body;
    // isHTTPError tells the two apart.
    return http ? http->data() : QByteArray();
}

namespace {
// Headers become an array of two-element name/value arrays, which keeps their order and any
// repeated names.
QCborMap encodeResponse(const tavi::net::UrlResponse &response)
{
    QCborArray headers;
    for (const auto &[name, value] : response.headers)
        headers.append(QCborArray{QCborValue(name), QCborValue(value)});
    return QCborMap{{QStringLiteral("URL"), QCborValue(response.url)},
                    {QStringLiteral("isHTTP"), response.isHttp},
                    {QStringLiteral("statusCode"), response.statusCode},
                    {QStringLiteral("HTTPVersion"), QCborValue(response.httpVersion)},
                    {QStringLiteral("headers"), headers},
                    {QStringLiteral("expectedContentLength"), response.expectedContentLength}};
}

// Only a non-map is refused. Missing keys fall back to empty values or a status of 0, and header
// entries that are not two byte arrays are skipped.
std::optional<tavi::net::UrlResponse> decodeResponse(const QCborValue &value)
{
    if (!value.isMap())
        return std::nullopt;
    const QCborMap map = value.toMap();
    tavi::net::UrlResponse response;
    response.url = map.value(QStringLiteral("URL")).toUrl();
    response.isHttp = map.value(QStringLiteral("isHTTP")).toBool();
    response.statusCode = int(map.value(QStringLiteral("statusCode")).toInteger());
    response.httpVersion = map.value(QStringLiteral("HTTPVersion")).toByteArray();
    for (const QCborValue &header : map.value(QStringLiteral("headers")).toArray()) {
        const QCborArray pair = header.toArray();
        if (pair.size() == 2 && pair.at(0).isByteArray() && pair.at(1).isByteArray())
            response.headers.append({pair.at(0).toByteArray(), pair.at(1).toByteArray()});
    }
    // -1 when the key is absent or not an integer.
    response.expectedContentLength = map.value(QStringLiteral("expectedContentLength")).toInteger(-1);
    return response;
}
} // namespace

QCborMap VADIrivoHTTPError::encodeWithCoder() const
{
    // These keys must match the ones that objectClass reads back.
    return QCborMap{{QStringLiteral("HTTPResponse"), encodeResponse(m_HTTPResponse)},
                    {QStringLiteral("data"), QCborValue(m_data)}};
}

VZV::VZVObjectClass VADIrivoHTTPError::objectClass()
{
    // Decoding refuses only a record whose response entry is not a map. A missing body decodes as
    // empty.
    return {kClassName, [](const QCborMap &map) -> VZV::VZVObject {
                const auto response = decodeResponse(map.value(QStringLiteral("HTTPResponse")));
                if (!response)
                    return nullptr;
                return std::make_shared<const VADIrivoHTTPError>(*response,
                                                                 map.value(QStringLiteral("data")).toByteArray());
            }};
}

} // namespace VAD
