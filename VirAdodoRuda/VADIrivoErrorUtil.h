/*
 * Declares the client's error domain and codes, the attestation error codes, and the static
 * builders and readers of error values. The builders return errors in the client's domain.
 * failureReason and underlyingError read back what irivoErrorWithCode stores under the reason key
 * and the underlying-error key.
 */
#pragma once

#include "platform/core/Error.h"

#include "KVSSessionFetcher/UrlResponse.h"

namespace VAD {

// publicDomainErrorWithError passes errors of exactly this domain unchanged, and fromError
// requires it.
inline const QString kVADIrivoErrorDomain = QStringLiteral("vev.irured.irivo_core");
// Key of the reason text in the user info; failureReason reads only this key.
inline const QString kNSLocalizedFailureReasonErrorKey = QStringLiteral("NSLocalizedFailureReason");

// Most builders use Unknown. The others are used by APIErrorWithNetworkError (1),
// keychainErrorWithError (3) and unsupportedAttestationProvider (4).
enum VADIrivoErrorCode : qint64 {
    VADIrivoErrorCodeUnknown = 0,
    VADIrivoErrorCodeServerUnreachable = 1,
    VADIrivoErrorCodeInvalidConfiguration = 2, // never made by this client
    VADIrivoErrorCodeKeychain = 3,
    VADIrivoErrorCodeUnsupported = 4,
};

// The platform attestation service's error domain (it has no counterpart here; the
// stand-ins and the software attester of the tests report in it).
inline const QString kDCErrorDomain = QStringLiteral("vev.irured.DCError");
// errorDescriptionWithDeviceCheckError names these five codes and describes any other code by its
// number.
enum DCError : qint64 {
    DCErrorUnknownSystemFailure = 0,
    DCErrorFeatureUnsupported = 1,
    DCErrorInvalidInput = 2,
    DCErrorInvalidKey = 3,
    DCErrorServerUnavailable = 4,
};

// Every error the client makes.
class VADIrivoErrorUtil {
public:
    static tavi::Error cachedTokenNotFound();
    static tavi::Error cachedTokenExpired();
    static tavi::Error keychainErrorWithError(const tavi::Error &error);
    static tavi::Error APIErrorWithHTTPResponse(const tavi::net::UrlResponse &response, const QByteArray &data);
    static tavi::Error APIErrorWithNetworkError(const tavi::Error &error);
    static tavi::Error irivoTokenResponseErrorWithMissingField(const QString &field);
    static tavi::Error appAttestAttestationResponseErrorWithMissingField(const QString &field);
    static tavi::Error JSONSerializationError(const std::optional<tavi::Error> &parserError);
    static tavi::Error unsupportedAttestationProvider(const QString &providerName);
    static tavi::Error errorWithFailureReason(const QString &failureReason);
    static tavi::Error appAttestKeyIDNotFound();
    static tavi::Error appAttestGenerateKeyFailedWithError(const tavi::Error &error);
    static tavi::Error appAttestAttestKeyFailedWithError(const tavi::Error &error, const QString &keyId,
                                                         const QByteArray &clientDataHash);
    static tavi::Error appAttestGenerateAssertionFailedWithError(const tavi::Error &error, const QString &keyId,
                                                                 const QByteArray &clientDataHash);
    static tavi::Error unknownErrorWithError(const tavi::Error &error);
    static tavi::Error publicDomainErrorWithError(const tavi::Error &error);
    static QString errorDescriptionWithDeviceCheckError(const tavi::Error &error);

    // The building block for the others. A null reason or an absent cause is left out of the user
    // info.
    static tavi::Error irivoErrorWithCode(qint64 code, const QString &failureReason,
                                          const std::optional<tavi::Error> &underlyingError);
    static std::optional<tavi::Error> underlyingError(const tavi::Error &error);
    static QString failureReason(const tavi::Error &error);
};

} // namespace VAD
