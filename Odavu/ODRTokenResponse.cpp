/*
 * Builds a token response from the endpoint's parameter map by routing the known keys through a
 * shared field map and keeping the rest. fieldMap names each known wire key, the private field it
 * fills and its type, and expires_in becomes a date. The same map drives archiving and decoding.
 * The request that was answered is archived alongside it, so the pair round-trips together.
 */
#include "Odavu/ODRTokenResponse.h"

#include "Odavu/KeyedArchiveReader.h"
#include "Odavu/KeyedArchiveWriter.h"
#include "Odavu/ODRArchiveHelpers.h"
#include "Odavu/ODRDescription.h"
#include "Odavu/ODRTokenUtilities.h"

ODRTokenResponse::ODRTokenResponse(ODRTokenRequest request, const QVariantMap &parameters)
    : m_request(std::move(request))
{
    // The helper receives m_fields to fill, and its returned map is kept as the additional
    // parameters.
    m_additionalParameters = ODRFieldMapping::remainingParametersWithMap(fieldMap(), parameters, m_fields);
}

const ODRFieldMapping::Map &ODRTokenResponse::fieldMap()
{
    // Built once on first use and shared by every instance; initialising a static local is
    // thread-safe in C++11 and later.
    static const ODRFieldMapping::Map map = [] {
        using T = ODRFieldMapping::Type;
        ODRFieldMapping::Map m;
        m.insert(QStringLiteral("access_token"), {QStringLiteral("_accessToken"), T::String});
        // The conversion turns the wire value into a Date-typed field, which is what
        // accessTokenExpirationDate reads back.
        m.insert(QStringLiteral("expires_in"),
                 {QStringLiteral("_accessTokenExpirationDate"), T::Date, ODRFieldMapping::dateSinceNowConversion()});
        m.insert(QStringLiteral("token_type"), {QStringLiteral("_tokenType"), T::String});
        m.insert(QStringLiteral("id_token"), {QStringLiteral("_idToken"), T::String});
        m.insert(QStringLiteral("refresh_token"), {QStringLiteral("_refreshToken"), T::String});
        m.insert(QStringLiteral("scope"), {QStringLiteral("_scope"), T::String});
        return m;
    }();
    return map;
}

QString ODRTokenResponse::description() const
{
    using ODRDescription::text;
    // The access, ID and refresh tokens are shown redacted, and the nested request's description
    // masks its own secrets.
    return QStringLiteral("<ODRTokenResponse: %1, accessToken: \"%2\", accessTokenExpirationDate: %3, tokenType: %4, "
                          "idToken: \"%5\", refreshToken: \"%6\", scope: \"%7\", additionalParameters: %8, "
                          "request: %9>")
        .arg(ODRDescription::address(this), text(ODRTokenUtilities::redact(accessToken())),
             text(accessTokenExpirationDate()), text(tokenType()), text(ODRTokenUtilities::redact(idToken())),
             text(ODRTokenUtilities::redact(refreshToken())), text(scope()), text(QVariant(m_additionalParameters)),
             m_request.description());
}

tavi::KeyedArchiveWriter ODRTokenResponse::archive() const
{
    tavi::KeyedArchiveWriter coder(className);
    ODRFieldMapping::encodeWithCoder(coder, fieldMap(), m_fields);
    coder.encodeObject(QStringLiteral("request"), m_request.archive());
    coder.encodePlist(QStringLiteral("additionalParameters"), m_additionalParameters);
    return coder;
}

std::optional<ODRTokenResponse> ODRTokenResponse::decodeWithCoder(const tavi::KeyedArchiveReader &coder)
{
    auto request = ODRArchiveHelpers::decodeNested<ODRTokenRequest>(coder, QStringLiteral("request"));
    // No request means no response, since every response keeps the request it answers.
    if (!request)
        return std::nullopt;
    // An empty parameter map gives an empty response, whose fields and extras are then overwritten
    // from the archive.
    ODRTokenResponse response(*request, {});
    ODRFieldMapping::decodeWithCoder(coder, fieldMap(), response.m_fields);
    response.m_additionalParameters =
        ODRArchiveHelpers::decodeJSONDictionary(coder, QStringLiteral("additionalParameters"));
    return response;
}
