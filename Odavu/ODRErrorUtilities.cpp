/*
 * Builds the library's error values and exceptions. Every error is a tavi::Error with a domain, a
 * code and a user-info map. The OAuth builder turns a server's error response into a readable
 * description and a code, and falls back to a general network error when the domain or the
 * response is not an OAuth one. Exceptions are thrown for caller errors.
 */
#include "Odavu/ODRErrorUtilities.h"

#include "Odavu/ODRException.h"

#include <QJsonDocument>
#include <QStringDecoder>

tavi::Error ODRErrorUtilities::errorWithCode(qint64 code, const std::optional<tavi::Error> &underlyingError,
                                             const std::optional<QString> &description)
{
    QVariantMap info;
    if (underlyingError)
        info.insert(tavi::Error::underlyingErrorKey, QVariant::fromValue(*underlyingError));
    if (description)
        info.insert(tavi::Error::localizedDescriptionKey, *description);
    // Always the general domain, whatever the code.
    return tavi::Error(ODRErrorDomainGeneral, code, info);
}

// Strings pass through, maps and lists become compact JSON, and other values use QVariant's string
// conversion, e.g. 42 gives "42".
static QString describe(const QVariant &value)
{
    if (value.metaType().id() == QMetaType::QString)
        return value.toString();
    const int type = value.metaType().id();
    if (type == QMetaType::QVariantMap || type == QMetaType::QVariantList)
        return QString::fromUtf8(QJsonDocument::fromVariant(value).toJson(QJsonDocument::Compact));
    return value.toString();
}

tavi::Error ODRErrorUtilities::OAuthErrorWithDomain(const QString &domain, const QVariantMap &OAuthResponse,
                                                    const std::optional<tavi::Error> &underlyingError)
{
    const QVariant error = OAuthResponse.value(QStringLiteral("error"));
    // Outside the three OAuth domains, or when "error" is missing or not a string, the result is a
    // general network error carrying the underlying error's description.
    if (!isOAuthErrorDomain(domain) || error.metaType().id() != QMetaType::QString) {
        std::optional<QString> description;
        if (underlyingError)
            description = underlyingError->localizedDescription();
        return errorWithCode(ODRGeneralErrorNetwork, underlyingError, description);
    }

    QVariantMap info;
    // The whole server response is kept so callers can read fields beyond the description.
    info.insert(ODROAuthErrorResponseErrorKey, OAuthResponse);
    if (underlyingError)
        info.insert(tavi::Error::underlyingErrorKey, QVariant::fromValue(*underlyingError));

    const QString errorString = error.toString();
    QString text = errorString;
    // E.g. {"error":"invalid_grant","error_description":"expired","error_uri":"u"} yields
    // "invalid_grant: expired - u".
    if (OAuthResponse.contains(QStringLiteral("error_description")))
        text += QStringLiteral(": ") + describe(OAuthResponse.value(QStringLiteral("error_description")));
    if (OAuthResponse.contains(QStringLiteral("error_uri"))) {
        if (!text.isEmpty())
            text += QStringLiteral(" - ");
        text += describe(OAuthResponse.value(QStringLiteral("error_uri")));
    }
    // Reached only when the error string is empty and neither error_description nor error_uri is
    // present.
    if (text.isEmpty())
        text = QStringLiteral("OAuth error: %1 - https://tools.ietf.org/html/rfc6749#section-5.2").arg(errorString);
    info.insert(tavi::Error::localizedDescriptionKey, text);
    // Error strings outside the known list get ODROAuthErrorOther.
    return tavi::Error(domain, OAuthErrorCodeFromString(errorString), info);
}

tavi::Error ODRErrorUtilities::HTTPErrorWithHTTPResponse(int statusCode, const std::optional<QByteArray> &data)
{
    QVariantMap info;
    if (data) {
        // Stateless, so each call decodes the whole body on its own; invalid UTF-8 leaves out the
        // description while the status code is kept.
        auto decoder = QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = decoder.decode(*data);
        if (!decoder.hasError())
            info.insert(tavi::Error::localizedDescriptionKey, text);
    }
    return tavi::Error(ODRErrorDomainHTTP, statusCode, info);
}

tavi::Error ODRErrorUtilities::resourceServerAuthorizationErrorWithCode(
    qint64 code, const std::optional<QVariantMap> &errorResponse, const std::optional<tavi::Error> &underlyingError)
{
    QVariantMap info;
    if (errorResponse)
        info.insert(ODROAuthErrorResponseErrorKey, *errorResponse);
    if (underlyingError)
        info.insert(tavi::Error::underlyingErrorKey, QVariant::fromValue(*underlyingError));
    // The response and the underlying error are stored only when given.
    return tavi::Error(ODRErrorDomainResourceServer, code, info);
}

bool ODRErrorUtilities::isOAuthErrorDomain(const QString &domain)
{
    return domain == ODRErrorDomainOAuthToken || domain == ODRErrorDomainOAuthAuthorization ||
           domain == ODRErrorDomainOAuthRegistration;
}

qint64 ODRErrorUtilities::OAuthErrorCodeFromString(const QString &errorCode)
{
    static const QHash<QString, qint64> codes{
        {QStringLiteral("invalid_request"), ODROAuthErrorInvalidRequest},
        {QStringLiteral("unauthorized_client"), ODROAuthErrorUnauthorizedClient},
        {QStringLiteral("access_denied"), ODROAuthErrorAccessDenied},
        {QStringLiteral("unsupported_response_type"), ODROAuthErrorUnsupportedResponseType},
        {QStringLiteral("invalid_scope"), ODROAuthErrorInvalidScope},
        {QStringLiteral("server_error"), ODROAuthErrorServerError},
        {QStringLiteral("temporarily_unavailable"), ODROAuthErrorTemporarilyUnavailable},
        {QStringLiteral("invalid_client"), ODROAuthErrorInvalidClient},
        {QStringLiteral("invalid_grant"), ODROAuthErrorInvalidGrant},
        {QStringLiteral("unsupported_grant_type"), ODROAuthErrorUnsupportedGrantType},
    };
    // The lookup is exact and case-sensitive, so "Invalid_Grant" maps to ODROAuthErrorOther.
    return codes.value(errorCode, ODROAuthErrorOther);
}

void ODRErrorUtilities::raiseException(const QString &name)
{
    // The name doubles as the message.
    raiseException(name, name);
}

void ODRErrorUtilities::raiseException(const QString &name, const QString &message)
{
    throw ODRException(name, message);
}

std::optional<tavi::Error> ODRErrorUtilities::underlyingError(const tavi::Error &error)
{
    const QVariant value = error.userInfo.value(tavi::Error::underlyingErrorKey);
    // An absent key gives an invalid variant, which cannot convert, so the result is empty.
    if (!value.canConvert<tavi::Error>())
        return std::nullopt;
    return value.value<tavi::Error>();
}
