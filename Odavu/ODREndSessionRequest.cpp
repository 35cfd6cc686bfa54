/*
 * Builds logout request URLs, and archives, describes and compares both the logout request and the
 * response parsed from its redirect. A request is a plain value: its URL is rebuilt from the
 * fields on each call, and description() goes through that same builder. The response keeps the
 * request it answers, maps the "state" parameter to an internal field and keeps every other
 * parameter as additional. Archiving nests the request's archive inside the response's, and
 * decoding rebuilds the request first.
 */
#include "Odavu/ODREndSessionRequest.h"
#include "Odavu/ODREndSessionResponse.h"

#include "Odavu/KeyedArchiveReader.h"
#include "Odavu/KeyedArchiveWriter.h"
#include "Odavu/ODRArchiveHelpers.h"
#include "Odavu/ODRAuthorizationRequest.h"
#include "Odavu/ODRDescription.h"
#include "Odavu/ODRErrorUtilities.h"
#include "Odavu/ODRURLQueryComponent.h"

ODREndSessionRequest::ODREndSessionRequest(ODRServiceConfiguration configuration, std::optional<QString> idTokenHint,
                                           std::optional<QUrl> postLogoutRedirectURL, std::optional<QString> state,
                                           QVariantMap additionalParameters)
    : m_configuration(std::move(configuration)),
      m_idTokenHint(std::move(idTokenHint)),
      m_postLogoutRedirectURL(std::move(postLogoutRedirectURL)),
      m_state(std::move(state)),
      m_additionalParameters(std::move(additionalParameters))
{
}

ODREndSessionRequest ODREndSessionRequest::withGeneratedState(ODRServiceConfiguration configuration,
                                                              std::optional<QString> idTokenHint,
                                                              std::optional<QUrl> postLogoutRedirectURL,
                                                              QVariantMap additionalParameters)
{
    // Uses the same state generator as authorization requests, so the redirect's state can be
    // checked against it.
    return ODREndSessionRequest(std::move(configuration), std::move(idTokenHint), std::move(postLogoutRedirectURL),
                                ODRAuthorizationRequest::generateState(), std::move(additionalParameters));
}

QUrl ODREndSessionRequest::endSessionRequestURL() const
{
    // A configuration without an end-session endpoint is a caller error, so this throws
    // ODRException rather than yielding a URL.
    if (!m_configuration.endSessionEndpoint())
        ODRErrorUtilities::raiseException(
            QStringLiteral("ODREndSessionRequest"),
            QStringLiteral("The service configuration is missing an end_session_endpoint."));
    ODRURLQueryComponent query;
    // Additional parameters go in first, then id_token_hint, post_logout_redirect_uri and state,
    // each only when present.
    query.addParameters(m_additionalParameters);
    if (m_idTokenHint)
        query.addParameter(QStringLiteral("id_token_hint"), *m_idTokenHint);
    if (m_postLogoutRedirectURL)
        query.addParameter(QStringLiteral("post_logout_redirect_uri"),
                           m_postLogoutRedirectURL->toString(QUrl::FullyEncoded));
    if (m_state)
        query.addParameter(QStringLiteral("state"), *m_state);
    return query.URLByReplacingQueryInURL(*m_configuration.endSessionEndpoint());
}

QString ODREndSessionRequest::description() const
{
    // Builds the URL, so describing a request with no end-session endpoint throws as well.
    return QStringLiteral("<ODREndSessionRequest: %1, request: %2>")
        .arg(ODRDescription::address(this), endSessionRequestURL().toString(QUrl::FullyEncoded));
}

tavi::KeyedArchiveWriter ODREndSessionRequest::archive() const
{
    tavi::KeyedArchiveWriter coder(className);
    // The configuration is archived as a nested object; the other keys use the wire parameter
    // names, except additionalParameters.
    coder.encodeObject(QStringLiteral("configuration"), m_configuration.archive());
    coder.encodeString(QStringLiteral("id_token_hint"), m_idTokenHint);
    coder.encodeURL(QStringLiteral("post_logout_redirect_uri"), m_postLogoutRedirectURL);
    coder.encodeString(QStringLiteral("state"), m_state);
    coder.encodePlist(QStringLiteral("additionalParameters"), m_additionalParameters);
    return coder;
}

std::optional<ODREndSessionRequest> ODREndSessionRequest::decodeWithCoder(const tavi::KeyedArchiveReader &coder)
{
    auto configuration =
        ODRArchiveHelpers::decodeNested<ODRServiceConfiguration>(coder, QStringLiteral("configuration"));
    // Only a configuration that fails to decode rejects the archive; the other fields are optional
    // and are passed on as decoded.
    if (!configuration)
        return std::nullopt;
    return ODREndSessionRequest(
        *configuration, coder.decodeString(QStringLiteral("id_token_hint")),
        coder.decodeURL(QStringLiteral("post_logout_redirect_uri")), coder.decodeString(QStringLiteral("state")),
        ODRArchiveHelpers::decodeStringDictionary(coder, QStringLiteral("additionalParameters")));
}

bool ODREndSessionRequest::operator==(const ODREndSessionRequest &o) const
{
    // Every field takes part, so two requests that differ only in their generated state are
    // unequal.
    return m_configuration == o.m_configuration && m_idTokenHint == o.m_idTokenHint &&
           m_postLogoutRedirectURL == o.m_postLogoutRedirectURL && m_state == o.m_state &&
           m_additionalParameters == o.m_additionalParameters;
}

// ---- response ------------------------------------------------------------------

ODREndSessionResponse::ODREndSessionResponse(ODREndSessionRequest request, const QVariantMap &parameters)
    : m_request(std::move(request))
{
    // Parameters named in fieldMap() land in m_fields under their mapped key and the returned map
    // becomes the additional parameters, e.g. {"state":"s1","foo":"1"} gives state "s1" and
    // additional {"foo":"1"}.
    m_additionalParameters = ODRFieldMapping::remainingParametersWithMap(fieldMap(), parameters, m_fields);
}

const ODRFieldMapping::Map &ODREndSessionResponse::fieldMap()
{
    // Only "state" is mapped, kept as a string under "_state", the key state() reads back.
    static const ODRFieldMapping::Map map{
        {QStringLiteral("state"), ODRFieldMapping(QStringLiteral("_state"), ODRFieldMapping::Type::String)}};
    return map;
}

QString ODREndSessionResponse::description() const
{
    // An absent state prints as "(null)" inside the quotes.
    return QStringLiteral("<ODREndSessionResponse: %1, state: \"%2\", additionalParameters: %3, request: %4>")
        .arg(ODRDescription::address(this), ODRDescription::text(state()),
             ODRDescription::text(QVariant(m_additionalParameters)), m_request.description());
}

tavi::KeyedArchiveWriter ODREndSessionResponse::archive() const
{
    tavi::KeyedArchiveWriter coder(className);
    coder.encodeObject(QStringLiteral("request"), m_request.archive());
    coder.encodeString(QStringLiteral("state"), state());
    coder.encodePlist(QStringLiteral("additionalParameters"), m_additionalParameters);
    return coder;
}

std::optional<ODREndSessionResponse> ODREndSessionResponse::decodeWithCoder(const tavi::KeyedArchiveReader &coder)
{
    // A response whose nested request fails to decode is rejected as a whole.
    auto request = ODRArchiveHelpers::decodeNested<ODREndSessionRequest>(coder, QStringLiteral("request"));
    if (!request)
        return std::nullopt;
    // Built with no parameters, then the mapped field and the additional parameters are restored
    // directly from the archive.
    ODREndSessionResponse response(*request, {});
    // A missing state leaves "_state" unset, so state() finds no value.
    if (auto state = coder.decodeString(QStringLiteral("state")))
        response.m_fields.insert(QStringLiteral("_state"), *state);
    response.m_additionalParameters =
        ODRArchiveHelpers::decodeJSONDictionary(coder, QStringLiteral("additionalParameters"));
    return response;
}
