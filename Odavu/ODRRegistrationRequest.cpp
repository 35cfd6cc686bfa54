/*
 * Builds a dynamic client registration request as a compact JSON body and wraps it in a POST
 * request to the configuration's registration endpoint. The same request can be written to and
 * restored from a keyed archive. The file also implements ODRRegistrationResponse. Its parameters
 * are split by a field table into known fields and leftovers, then checked by isValid, and the
 * result is archived together with the request that produced it. Both description methods hide
 * bearer-style secrets.
 */
#include "Odavu/ODRRegistrationRequest.h"

#include "platform/core/HeaderValue.h"
#include "Odavu/ODRRegistrationResponse.h"

#include "Odavu/KeyedArchiveReader.h"
#include "Odavu/KeyedArchiveWriter.h"
#include "Odavu/ODRArchiveHelpers.h"
#include "Odavu/ODRDescription.h"
#include "Odavu/ODRTokenUtilities.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

ODRRegistrationRequest::ODRRegistrationRequest(ODRServiceConfiguration configuration, QList<QUrl> redirectURIs,
                                               std::optional<QStringList> responseTypes,
                                               std::optional<QStringList> grantTypes,
                                               std::optional<QString> subjectType,
                                               std::optional<QString> tokenEndpointAuthMethod,
                                               std::optional<QString> initialAccessToken,
                                               QVariantMap additionalParameters)
    : m_configuration(std::move(configuration)),
      m_redirectURIs(std::move(redirectURIs)),
      m_responseTypes(std::move(responseTypes)),
      m_grantTypes(std::move(grantTypes)),
      m_subjectType(std::move(subjectType)),
      m_tokenEndpointAuthMethod(std::move(tokenEndpointAuthMethod)),
      m_initialAccessToken(std::move(initialAccessToken)),
      m_additionalParameters(std::move(additionalParameters))
{
}

// redirect_uris and application_type are always written. Additional parameters are inserted
// afterwards, so a same-named extra key replaces them. The four optional fields come last and,
// when set, replace an extra key of the same name. For example, an extra "grant_types" survives
// only if m_grantTypes is unset.
std::optional<QByteArray> ODRRegistrationRequest::JSONString() const
{
    QJsonObject body;
    QJsonArray uris;
    for (const QUrl &uri : m_redirectURIs)
        uris.append(uri.toString(QUrl::FullyEncoded));
    body.insert(QStringLiteral("redirect_uris"), uris);
    body.insert(QStringLiteral("application_type"), applicationType());
    for (auto it = m_additionalParameters.begin(); it != m_additionalParameters.end(); ++it) {
        const QJsonValue value = QJsonValue::fromVariant(it.value());
        // A value that converts to an undefined JSON value fails the whole body, and with it
        // URLRequest and the description.
        if (value.isUndefined())
            return std::nullopt;
        body.insert(it.key(), value);
    }
    if (m_responseTypes)
        body.insert(QStringLiteral("response_types"), QJsonArray::fromStringList(*m_responseTypes));
    if (m_grantTypes)
        body.insert(QStringLiteral("grant_types"), QJsonArray::fromStringList(*m_grantTypes));
    if (m_subjectType)
        body.insert(QStringLiteral("subject_type"), *m_subjectType);
    if (m_tokenEndpointAuthMethod)
        body.insert(QStringLiteral("token_endpoint_auth_method"), *m_tokenEndpointAuthMethod);
    // Compact output leaves no whitespace in the HTTP body.
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

// Returns nullopt only when the body or the Authorization value cannot be built. A configuration
// without a registration endpoint still yields a request, with an empty URL.
std::optional<ODRURLRequest> ODRRegistrationRequest::URLRequest() const
{
    const auto body = JSONString();
    if (!body)
        return std::nullopt;
    ODRURLRequest request;
    request.url = m_configuration.registrationEndpoint().value_or(QUrl());
    request.method = QByteArrayLiteral("POST");
    request.setHeader(QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json"));
    if (m_initialAccessToken) {
        // A token that could end its header line forms no request at all.
        const auto authorization = tavi::http::bearerAuthorization(*m_initialAccessToken);
        if (!authorization)
            return std::nullopt;
        request.setHeader(QByteArrayLiteral("Authorization"), *authorization);
    }
    request.body = *body;
    return request;
}

QString ODRRegistrationRequest::description() const
{
    const auto request = URLRequest();
    // Prints "(null)" for both the URL and the body when URLRequest fails.
    return QStringLiteral("<ODRRegistrationRequest: %1, request: <URL: %2, HTTPBody: %3>>")
        .arg(ODRDescription::address(this),
             request ? request->url.toString(QUrl::FullyEncoded) : QStringLiteral("(null)"),
             request ? QString::fromUtf8(request->body) : QStringLiteral("(null)"));
}

// URIs are stored as fully encoded strings, which decodeWithCoder parses back in strict mode. The
// key names here must match the ones decodeWithCoder reads.
tavi::KeyedArchiveWriter ODRRegistrationRequest::archive() const
{
    tavi::KeyedArchiveWriter coder(className);
    coder.encodeObject(QStringLiteral("configuration"), m_configuration.archive());
    coder.encodeString(QStringLiteral("initial_access_token"), m_initialAccessToken);
    QVariantList uris;
    for (const QUrl &uri : m_redirectURIs)
        uris.append(uri.toString(QUrl::FullyEncoded));
    coder.encodePlist(QStringLiteral("redirect_uris"), uris);
    // The lists are written only when set, so an unset list stays unset after a round trip.
    if (m_responseTypes)
        coder.encodePlist(QStringLiteral("response_types"), *m_responseTypes);
    if (m_grantTypes)
        coder.encodePlist(QStringLiteral("grant_types"), *m_grantTypes);
    coder.encodeString(QStringLiteral("subject_type"), m_subjectType);
    coder.encodeString(QStringLiteral("token_endpoint_auth_method"), m_tokenEndpointAuthMethod);
    coder.encodePlist(QStringLiteral("additionalParameters"), m_additionalParameters);
    return coder;
}

// The reader accepts an array or a string, but only an array is returned. A lone string, a missing
// key or a read failure all give nullopt.
static std::optional<QStringList> decodeStringArray(const tavi::KeyedArchiveReader &coder, const QString &key)
{
    using P = tavi::KeyedArchiveReader::PlistType;
    const auto value = coder.decodePlist(key, tavi::KeyedArchiveReader::PlistTypes(P::Array) | P::String);
    if (!value || value->metaType().id() != QMetaType::QVariantList)
        return std::nullopt;
    return value->toStringList();
}

// The nested configuration is required. A missing redirect_uris list decodes as an empty list.
std::optional<ODRRegistrationRequest> ODRRegistrationRequest::decodeWithCoder(const tavi::KeyedArchiveReader &coder)
{
    auto configuration =
        ODRArchiveHelpers::decodeNested<ODRServiceConfiguration>(coder, QStringLiteral("configuration"));
    if (!configuration)
        return std::nullopt;
    QList<QUrl> uris;
    for (const QString &text : decodeStringArray(coder, QStringLiteral("redirect_uris")).value_or(QStringList())) {
        const QUrl uri(text, QUrl::StrictMode);
        // One URI that fails strict parsing rejects the whole archived request.
        if (!uri.isValid())
            return std::nullopt;
        uris.append(uri);
    }
    return ODRRegistrationRequest(
        *configuration, uris, decodeStringArray(coder, QStringLiteral("response_types")),
        decodeStringArray(coder, QStringLiteral("grant_types")), coder.decodeString(QStringLiteral("subject_type")),
        coder.decodeString(QStringLiteral("token_endpoint_auth_method")),
        coder.decodeString(QStringLiteral("initial_access_token")),
        ODRArchiveHelpers::decodeStringDictionary(coder, QStringLiteral("additionalParameters")));
}

// ---- response ------------------------------------------------------------------

const ODRFieldMapping::Map &ODRRegistrationResponse::fieldMap()
{
    // Maps the wire names of the registration response to internal keys. The two timestamps go
    // through the epoch conversion and the client URI through the URL conversion. Parameters
    // absent from this table become additionalParameters.
    static const ODRFieldMapping::Map map = [] {
        using T = ODRFieldMapping::Type;
        const auto epoch = ODRFieldMapping::dateEpochConversion();
        ODRFieldMapping::Map m;
        m.insert(QStringLiteral("client_id"), {QStringLiteral("_clientID"), T::String});
        m.insert(QStringLiteral("client_id_issued_at"), {QStringLiteral("_clientIDIssuedAt"), T::Date, epoch});
        m.insert(QStringLiteral("client_secret"), {QStringLiteral("_clientSecret"), T::String});
        m.insert(QStringLiteral("client_secret_expires_at"),
                 {QStringLiteral("_clientSecretExpiresAt"), T::Date, epoch});
        m.insert(QStringLiteral("registration_access_token"), {QStringLiteral("_registrationAccessToken"), T::String});
        m.insert(QStringLiteral("registration_client_uri"),
                 {QStringLiteral("_registrationClientURI"), T::URL, ODRFieldMapping::URLConversion()});
        m.insert(QStringLiteral("token_endpoint_auth_method"),
                 {QStringLiteral("_tokenEndpointAuthenticationMethod"), T::String});
        return m;
    }();
    return map;
}

// For example, a response with a registration_access_token but no registration_client_uri fails
// the second check. So does one with the URI but no token. A client_secret without
// client_secret_expires_at fails the first.
bool ODRRegistrationResponse::isValid() const
{
    if (clientSecret() && !clientSecretExpiresAt())
        return false;
    if (registrationAccessToken().has_value() != registrationClientURI().has_value())
        return false;
    return true;
}

// The fields are mapped before validation, so isValid sees the converted values rather than the
// raw parameters.
std::optional<ODRRegistrationResponse> ODRRegistrationResponse::fromParameters(ODRRegistrationRequest request,
                                                                               const QVariantMap &parameters)
{
    ODRRegistrationResponse response(std::move(request));
    response.m_additionalParameters =
        ODRFieldMapping::remainingParametersWithMap(fieldMap(), parameters, response.m_fields);
    if (!response.isValid())
        return std::nullopt;
    return response;
}

QString ODRRegistrationResponse::description() const
{
    using ODRDescription::text;
    // The client secret and the registration access token pass through redact. The client ID and
    // URI are printed as they are.
    const auto redact = [](const std::optional<QString> &v) { return ODRTokenUtilities::redact(v); };
    return QStringLiteral("<ODRRegistrationResponse: %1, clientID: \"%2\", clientIDIssuedAt: %3, clientSecret: %4, "
                          "clientSecretExpiresAt: \"%5\", registrationAccessToken: \"%6\", "
                          "registrationClientURI: \"%7\", additionalParameters: %8, request: %9>")
        .arg(ODRDescription::address(this), clientID(), text(clientIDIssuedAt()), text(redact(clientSecret())),
             text(clientSecretExpiresAt()), text(redact(registrationAccessToken())), text(registrationClientURI()),
             text(QVariant(m_additionalParameters)), m_request.description());
}

tavi::KeyedArchiveWriter ODRRegistrationResponse::archive() const
{
    tavi::KeyedArchiveWriter coder(className);
    // The same table drives encoding and decoding, so a key added to fieldMap is archived without
    // further changes.
    ODRFieldMapping::encodeWithCoder(coder, fieldMap(), m_fields);
    coder.encodeObject(QStringLiteral("request"), m_request.archive());
    coder.encodePlist(QStringLiteral("additionalParameters"), m_additionalParameters);
    return coder;
}

// The nested request is required. Unlike fromParameters, this path does not run isValid on the
// decoded fields.
std::optional<ODRRegistrationResponse> ODRRegistrationResponse::decodeWithCoder(const tavi::KeyedArchiveReader &coder)
{
    auto request = ODRArchiveHelpers::decodeNested<ODRRegistrationRequest>(coder, QStringLiteral("request"));
    if (!request)
        return std::nullopt;
    ODRRegistrationResponse response(*request);
    ODRFieldMapping::decodeWithCoder(coder, fieldMap(), response.m_fields);
    response.m_additionalParameters =
        ODRArchiveHelpers::decodeJSONDictionary(coder, QStringLiteral("additionalParameters"));
    return response;
}
