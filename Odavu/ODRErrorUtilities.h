/*
 * Declares the error domains, the key for a stored OAuth error response, the general and OAuth
 * error codes, and the builders that combine them. Codes are read together with their domain: both
 * enums reuse the same small negative values, so a code alone does not say which failure happened.
 */
#pragma once

#include "platform/core/Error.h"

#include <QByteArray>
#include <QString>
#include <QVariantMap>

#include <optional>

// Domain of errorWithCode and of the network fallback in OAuthErrorWithDomain.
inline const QString ODRErrorDomainGeneral = QStringLiteral("vev.odavu.general");
inline const QString ODRErrorDomainOAuthToken = QStringLiteral("vev.odavu.oauth_token");
inline const QString ODRErrorDomainOAuthAuthorization = QStringLiteral("vev.odavu.oauth_authorization");
inline const QString ODRErrorDomainOAuthRegistration = QStringLiteral("vev.odavu.oauth_registration");
inline const QString ODRErrorDomainResourceServer = QStringLiteral("vev.odavu.resourceserver");
// Domain of HTTPErrorWithHTTPResponse, whose code is the HTTP status itself.
inline const QString ODRErrorDomainHTTP = QStringLiteral("vev.odavu.remote-http");

// User-info key holding the server's full error response map.
inline const QString ODROAuthErrorResponseErrorKey = QStringLiteral("ODROAuthErrorResponseErrorKey");

// Codes in the general domain, used by errorWithCode.
enum ODRGeneralErrorCode : qint64 {
    ODRGeneralErrorInvalidDiscoveryDocument = -2,
    ODRGeneralErrorUserCanceledFlow = -3,
    ODRGeneralErrorProgramCanceledFlow = -4,
    ODRGeneralErrorNetwork = -5,
    ODRGeneralErrorServer = -6,
    ODRGeneralErrorJSONDeserialization = -7,
    ODRGeneralErrorTokenResponseConstruction = -8,
    ODRGeneralErrorSafariOpen = -9,
    ODRGeneralErrorBrowserOpen = -10,
    ODRGeneralErrorTokenRefresh = -11,
    ODRGeneralErrorRegistrationResponseConstruction = -12,
    ODRGeneralErrorJSONSerialization = -13,
    ODRGeneralErrorIDTokenParsing = -14,
    ODRGeneralErrorIDTokenFailedValidation = -15,
    ODRGeneralErrorRedirectURIMismatch = -16,
    ODRGeneralErrorNoPendingAuthorizationFlow = -17,
};

// Used in the three OAuth domains; ODROAuthErrorOther covers any error string outside the known
// list.
enum ODROAuthErrorCode : qint64 {
    ODROAuthErrorInvalidRequest = -2,
    ODROAuthErrorUnauthorizedClient = -3,
    ODROAuthErrorAccessDenied = -4,
    ODROAuthErrorUnsupportedResponseType = -5,
    ODROAuthErrorInvalidScope = -6,
    ODROAuthErrorServerError = -7,
    ODROAuthErrorTemporarilyUnavailable = -8,
    ODROAuthErrorInvalidClient = -9,
    ODROAuthErrorInvalidGrant = -10,
    ODROAuthErrorUnsupportedGrantType = -11,
    ODROAuthErrorClientError = -61439,
    ODROAuthErrorOther = -61440,
};

// Builds every error the OAuth client reports.
class ODRErrorUtilities {
public:
    // An absent underlying error or description leaves its key out of the user info.
    static tavi::Error errorWithCode(qint64 code, const std::optional<tavi::Error> &underlyingError,
                                     const std::optional<QString> &description);
    // Needs an OAuth domain and a string "error" field; otherwise it returns a general network
    // error instead.
    static tavi::Error OAuthErrorWithDomain(const QString &domain, const QVariantMap &OAuthResponse,
                                            const std::optional<tavi::Error> &underlyingError);
    // `data` absent: no description; present: its text when it is valid UTF-8.
    static tavi::Error HTTPErrorWithHTTPResponse(int statusCode, const std::optional<QByteArray> &data);
    // Resource-server domain, with the caller's code.
    static tavi::Error resourceServerAuthorizationErrorWithCode(qint64 code,
                                                                const std::optional<QVariantMap> &errorResponse,
                                                                const std::optional<tavi::Error> &underlyingError);
    // True only for the token, authorization and registration domains.
    static bool isOAuthErrorDomain(const QString &domain);
    static qint64 OAuthErrorCodeFromString(const QString &errorCode);

    // Both throw ODRException and never return.
    [[noreturn]] static void raiseException(const QString &name);
    [[noreturn]] static void raiseException(const QString &name, const QString &message);

    // The error stored under the underlying-error key, if any.
    static std::optional<tavi::Error> underlyingError(const tavi::Error &error);
};
