#include "VirAdodoRuda/VADIrivoErrorUtil.h"

#include "VirAdodoRuda/VADIrivoHTTPError.h"

#include "VazaraVudorazev/VZVAppEnvironmentUtil.h"
#include "VazaraVudorazev/VZVKeychainUtils.h"

namespace VAD {

using tavi::Error;

namespace {
const QString kHTTPMarker = QStringLiteral("VADIrivoHTTPError");
const QString kHTTPStatus = QStringLiteral("VADIrivoHTTPErrorStatusCode");
const QString kHTTPURL = QStringLiteral("VADIrivoHTTPErrorURL");
const QString kHTTPData = QStringLiteral("VADIrivoHTTPErrorData");
} // namespace

Error VADIrivoErrorUtil::irivoErrorWithCode(qint64 code, const QString &failureReason,
                                            const std::optional<Error> &underlyingError)
{
    QVariantMap info;
    if (!failureReason.isNull())
        info.insert(kNSLocalizedFailureReasonErrorKey, failureReason);
    if (underlyingError)
        info.insert(Error::underlyingErrorKey, QVariant::fromValue(*underlyingError));
    return Error(kVADIrivoErrorDomain, code, info);
}

std::optional<Error> VADIrivoErrorUtil::underlyingError(const Error &error)
{
    const QVariant v = error.userInfo.value(Error::underlyingErrorKey);
    if (!v.canConvert<Error>() || !v.isValid())
        return std::nullopt;
    return v.value<Error>();
}

QString VADIrivoErrorUtil::failureReason(const Error &error)
{
    return error.userInfo.value(kNSLocalizedFailureReasonErrorKey).toString();
}

Error VADIrivoErrorUtil::cachedTokenNotFound()
{
    return irivoErrorWithCode(VADIrivoErrorCodeUnknown, QStringLiteral("Cached token not found."), std::nullopt);
}

Error VADIrivoErrorUtil::cachedTokenExpired()
{
    return irivoErrorWithCode(VADIrivoErrorCodeUnknown, QStringLiteral("Cached token expired."), std::nullopt);
}

Error VADIrivoErrorUtil::keychainErrorWithError(const Error &error)
{
    if (error.domain == VZV::kVZVKeychainErrorDomain)
        return irivoErrorWithCode(VADIrivoErrorCodeKeychain, QStringLiteral("Keychain access error."), error);
    return unknownErrorWithError(error);
}

Error VADIrivoErrorUtil::APIErrorWithHTTPResponse(const tavi::net::UrlResponse &response, const QByteArray &data)
{
    return VADIrivoHTTPError::initWithHTTPResponse(response, data);
}

Error VADIrivoErrorUtil::APIErrorWithNetworkError(const Error &error)
{
    return irivoErrorWithCode(VADIrivoErrorCodeServerUnreachable, QStringLiteral("API request error."), error);
}

Error VADIrivoErrorUtil::irivoTokenResponseErrorWithMissingField(const QString &field)
{
    return irivoErrorWithCode(
        VADIrivoErrorCodeUnknown,
        QStringLiteral("Unexpected app check token response format. Field `%1` is missing.").arg(field), std::nullopt);
}

Error VADIrivoErrorUtil::appAttestAttestationResponseErrorWithMissingField(const QString &field)
{
    return irivoErrorWithCode(VADIrivoErrorCodeUnknown,
                              QStringLiteral("Unexpected attestation response format. Field `%1` is missing.").arg(field),
                              std::nullopt);
}

Error VADIrivoErrorUtil::JSONSerializationError(const std::optional<Error> &parserError)
{
    return irivoErrorWithCode(VADIrivoErrorCodeUnknown, QStringLiteral("JSON serialization error."), parserError);
}

Error VADIrivoErrorUtil::unsupportedAttestationProvider(const QString &providerName)
{
    return irivoErrorWithCode(
        VADIrivoErrorCodeUnsupported,
        QStringLiteral("The attestation provider %1 is not supported on current platform and OS version.").arg(providerName),
        std::nullopt);
}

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
    return irivoErrorWithCode(VADIrivoErrorCodeUnknown,
                              QStringLiteral("Failed to generate a new cryptographic key for use with the App Attest "
                                             "service (`generateKeyWithCompletionHandler:`); %1.")
                                  .arg(errorDescriptionWithDeviceCheckError(error)),
                              error);
}

Error VADIrivoErrorUtil::appAttestAttestKeyFailedWithError(const Error &error, const QString &keyId,
                                                          const QByteArray &clientDataHash)
{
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
    return irivoErrorWithCode(VADIrivoErrorCodeUnknown, failureReason(error), error);
}

Error VADIrivoErrorUtil::publicDomainErrorWithError(const Error &error)
{
    if (error.domain == kVADIrivoErrorDomain)
        return error;
    return unknownErrorWithError(error);
}

QString VADIrivoErrorUtil::errorDescriptionWithDeviceCheckError(const Error &error)
{
    if (error.domain != kDCErrorDomain) {
        return QStringLiteral("Unknown Error { domain: %1, code: %2 } - %3")
            .arg(error.domain, QString::number(error.code), error.localizedDescription());
    }
    switch (error.code) {
    case DCErrorUnknownSystemFailure:
        return QStringLiteral("DCErrorUnknownSystemFailure - A failure has occurred, such as the failure to generate a token");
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
    default:
        return QStringLiteral("Unknown DCError(%1) - %2").arg(QString::number(error.code), error.localizedDescription());
    }
}

// --- HTTP errors ---

QVariantMap VADIrivoHTTPError::userInfoWithHTTPResponse(const tavi::net::UrlResponse &response, const QByteArray &data)
{
    return {{kNSLocalizedFailureReasonErrorKey,
             QStringLiteral("The server responded with an error: \n - URL: %1 \n - HTTP status code: %2 \n - Response "
                            "body: %3")
                 .arg(response.url.toString(), QString::number(response.statusCode), QString::fromUtf8(data))}};
}

Error VADIrivoHTTPError::initWithHTTPResponse(const tavi::net::UrlResponse &response, const QByteArray &data)
{
    QVariantMap info = userInfoWithHTTPResponse(response, data);
    // Carried beside the failure reason so the status survives; not part of the text.
    info.insert(kHTTPMarker, true);
    info.insert(kHTTPStatus, response.statusCode);
    info.insert(kHTTPURL, response.url);
    info.insert(kHTTPData, data);
    return Error(kVADIrivoErrorDomain, VADIrivoErrorCodeUnknown, info);
}

bool VADIrivoHTTPError::isHTTPError(const Error &error)
{
    return error.domain == kVADIrivoErrorDomain && error.userInfo.value(kHTTPMarker).toBool();
}

std::optional<int> VADIrivoHTTPError::statusCode(const Error &error)
{
    if (!isHTTPError(error))
        return std::nullopt;
    return error.userInfo.value(kHTTPStatus).toInt();
}

QByteArray VADIrivoHTTPError::data(const Error &error)
{
    return error.userInfo.value(kHTTPData).toByteArray();
}

} // namespace VAD
