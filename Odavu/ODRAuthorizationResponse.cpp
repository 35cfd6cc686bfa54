/*
 * Builds an authorization response from the redirect's parameters, moving the keys listed in
 * fieldMap into the field map the getters read and keeping the rest as additional parameters. The
 * stored request supplies the configuration, redirect URL, client and code verifier when
 * tokenExchangeRequest turns the code into a token request. For storage the request is archived
 * nested under "request", followed by the mapped fields and the extra parameters, and
 * decodeWithCoder reads them back in that shape.
 */
#include "Odavu/ODRAuthorizationResponse.h"

#include "Odavu/KeyedArchiveReader.h"
#include "Odavu/KeyedArchiveWriter.h"
#include "Odavu/ODRArchiveHelpers.h"
#include "Odavu/ODRDescription.h"
#include "Odavu/ODRErrorUtilities.h"
#include "Odavu/ODRTokenUtilities.h"

ODRAuthorizationResponse::ODRAuthorizationResponse(ODRAuthorizationRequest request, const QVariantMap &parameters)
    : m_request(std::move(request))
{
    // m_fields is passed in to receive the mapped entries; whatever the call returns becomes
    // additionalParameters.
    m_additionalParameters = ODRFieldMapping::remainingParametersWithMap(fieldMap(), parameters, m_fields);
}

const ODRFieldMapping::Map &ODRAuthorizationResponse::fieldMap()
{
    // Built once, on first use, by a lambda in a function-local static, which C++ initialises
    // thread-safely; each entry maps a wire key to the internal name the getters look up.
    static const ODRFieldMapping::Map map = [] {
        using T = ODRFieldMapping::Type;
        ODRFieldMapping::Map m;
        m.insert(QStringLiteral("state"), {QStringLiteral("_state"), T::String});
        m.insert(QStringLiteral("code"), {QStringLiteral("_authorizationCode"), T::String});
        m.insert(QStringLiteral("access_token"), {QStringLiteral("_accessToken"), T::String});
        // expires_in is stored under the Date type through a conversion, so
        // accessTokenExpirationDate yields a QDateTime rather than the raw number.
        m.insert(QStringLiteral("expires_in"),
                 {QStringLiteral("_accessTokenExpirationDate"), T::Date, ODRFieldMapping::dateSinceNowConversion()});
        m.insert(QStringLiteral("token_type"), {QStringLiteral("_tokenType"), T::String});
        m.insert(QStringLiteral("id_token"), {QStringLiteral("_idToken"), T::String});
        m.insert(QStringLiteral("scope"), {QStringLiteral("_scope"), T::String});
        return m;
    }();
    return map;
}

ODRTokenRequest ODRAuthorizationResponse::tokenExchangeRequest(const QVariantMap &additionalParameters,
                                                               const QVariantMap &additionalHeaders) const
{
    const auto code = authorizationCode();
    // raiseException throws, so no token request is ever built without a code.
    if (!code)
        ODRErrorUtilities::raiseException(QStringLiteral(
            "Attempted to create a token exchange request from an authorization response with no authorization code."));
    // The redirect URL, client ID, client secret and code verifier all come from the original
    // request, not from the redirect parameters.
    return ODRTokenRequest(m_request.configuration(), ODRGrantTypeAuthorizationCode, code, m_request.redirectURL(),
                           m_request.clientID(), m_request.clientSecret(), std::nullopt, std::nullopt,
                           m_request.codeVerifier(), additionalParameters, additionalHeaders);
}

QString ODRAuthorizationResponse::description() const
{
    using ODRDescription::text;
    const auto redact = [](const std::optional<QString> &v) { return ODRTokenUtilities::redact(v); };
    // State, token type and scope are printed as they are. %10 is filled by the separate arg call
    // that follows the first nine.
    return QStringLiteral("<ODRAuthorizationResponse: %1, authorizationCode: %2, state: \"%3\", accessToken: \"%4\", "
                          "accessTokenExpirationDate: %5, tokenType: %6, idToken: \"%7\", scope: \"%8\", "
                          "additionalParameters: %9, request: %10>")
        .arg(ODRDescription::address(this), text(redact(authorizationCode())), text(state()),
             text(redact(accessToken())), text(accessTokenExpirationDate()), text(tokenType()), text(redact(idToken())),
             text(scope()), text(QVariant(m_additionalParameters)))
        .arg(m_request.description());
}

tavi::KeyedArchiveWriter ODRAuthorizationResponse::archive() const
{
    tavi::KeyedArchiveWriter coder(className);
    coder.encodeObject(QStringLiteral("request"), m_request.archive());
    ODRFieldMapping::encodeWithCoder(coder, fieldMap(), m_fields);
    coder.encodePlist(QStringLiteral("additionalParameters"), m_additionalParameters);
    return coder;
}

std::optional<ODRAuthorizationResponse> ODRAuthorizationResponse::decodeWithCoder(const tavi::KeyedArchiveReader &coder)
{
    auto request = ODRArchiveHelpers::decodeNested<ODRAuthorizationRequest>(coder, QStringLiteral("request"));
    // A missing or unreadable nested request makes the whole response fail to decode.
    if (!request)
        return std::nullopt;
    // Built with an empty parameter map, then its fields and extra parameters are overwritten from
    // the archive.
    ODRAuthorizationResponse response(*request, {});
    ODRFieldMapping::decodeWithCoder(coder, fieldMap(), response.m_fields);
    response.m_additionalParameters =
        ODRArchiveHelpers::decodeJSONDictionary(coder, QStringLiteral("additionalParameters"));
    return response;
}
