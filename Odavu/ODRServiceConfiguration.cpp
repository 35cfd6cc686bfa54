/*
 * Parses an OpenID discovery document from JSON, keeps it as a raw dictionary and checks that the
 * required keys exist and that three of them are parsable URLs. ODRServiceConfiguration holds
 * optional endpoint URLs, either given directly or copied from a discovery document it keeps. Both
 * types write themselves to a keyed archive and restore from one. Restoring a discovery document
 * runs the same required-field check as parsing JSON.
 */
#include "Odavu/ODRServiceConfiguration.h"

#include "Odavu/KeyedArchiveReader.h"
#include "Odavu/KeyedArchiveWriter.h"
#include "Odavu/ODRArchiveHelpers.h"
#include "Odavu/ODRDescription.h"
#include "Odavu/ODRErrorUtilities.h"
#include "Odavu/ODRFieldMapping.h"

#include <QJsonDocument>
#include <QJsonObject>

using tavi::KeyedArchiveReader;
using tavi::KeyedArchiveWriter;

// ---- discovery document ----------------------------------------------------

std::optional<ODRServiceDiscovery> ODRServiceDiscovery::fromJSON(const QString &json, tavi::Error *error)
{
    return fromJSONData(json.toUtf8(), error);
}

// The error pointer may be null. Every failure still returns nullopt and fills the error only when
// a pointer is given.
std::optional<ODRServiceDiscovery> ODRServiceDiscovery::fromJSONData(const QByteArray &data, tavi::Error *error)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
    if (parseError.error != QJsonParseError::NoError || document.isNull()) {
        if (error) {
            // The parse error code is wrapped as the underlying error beneath the general
            // deserialization code.
            const tavi::Error underlying(QStringLiteral("QJsonParseError"), parseError.error,
                                         {{tavi::Error::localizedDescriptionKey, parseError.errorString()}});
            *error = ODRErrorUtilities::errorWithCode(ODRGeneralErrorJSONDeserialization, underlying,
                                                      parseError.errorString());
        }
        return std::nullopt;
    }
    if (!document.isObject()) {
        if (error)
            *error = ODRErrorUtilities::errorWithCode(ODRGeneralErrorInvalidDiscoveryDocument, std::nullopt,
                                                      QStringLiteral("Discovery document isn't a dictionary"));
        return std::nullopt;
    }
    return fromDictionary(document.object().toVariantMap(), error);
}

std::optional<ODRServiceDiscovery> ODRServiceDiscovery::fromDictionary(const QVariantMap &dictionary,
                                                                       tavi::Error *error)
{
    if (!dictionaryHasRequiredFields(dictionary, error))
        return std::nullopt;
    return ODRServiceDiscovery(dictionary);
}

// Stops at the first failure and reports only that key. Presence is checked for all seven keys,
// but only the three listed below are checked as URLs. For example, "issuer": 5 gives "Invalid
// URL: issuer".
bool ODRServiceDiscovery::dictionaryHasRequiredFields(const QVariantMap &dictionary, tavi::Error *error)
{
    static const QStringList required{QStringLiteral("issuer"),
                                      QStringLiteral("authorization_endpoint"),
                                      QStringLiteral("token_endpoint"),
                                      QStringLiteral("jwks_uri"),
                                      QStringLiteral("response_types_supported"),
                                      QStringLiteral("subject_types_supported"),
                                      QStringLiteral("id_token_signing_alg_values_supported")};
    for (const QString &key : required) {
        // A key present with a JSON null value passes this presence check.
        if (!dictionary.contains(key)) {
            if (error)
                *error = ODRErrorUtilities::errorWithCode(ODRGeneralErrorInvalidDiscoveryDocument, std::nullopt,
                                                          QStringLiteral("Missing field: %1").arg(key));
            return false;
        }
    }
    static const QStringList urls{QStringLiteral("issuer"), QStringLiteral("token_endpoint"),
                                  QStringLiteral("jwks_uri")};
    for (const QString &key : urls) {
        const QVariant value = dictionary.value(key);
        if (value.metaType().id() != QMetaType::QString || !ODRFieldMapping::parseURL(value.toString())) {
            if (error)
                *error = ODRErrorUtilities::errorWithCode(ODRGeneralErrorInvalidDiscoveryDocument, std::nullopt,
                                                          QStringLiteral("Invalid URL: %1").arg(key));
            return false;
        }
    }
    return true;
}

std::optional<QUrl> ODRServiceDiscovery::urlFor(const QString &key) const
{
    const QVariant value = m_dictionary.value(key);
    // A non-string value, such as a number, reads as no URL rather than failing.
    if (value.metaType().id() != QMetaType::QString)
        return std::nullopt;
    return ODRFieldMapping::parseURL(value.toString());
}

// A missing or null value returns the given default. Anything else goes through QVariant's bool
// conversion, so the string "false" and the number 0 both read as false.
bool ODRServiceDiscovery::boolFor(const QString &key, bool absent) const
{
    const QVariant value = m_dictionary.value(key);
    if (!value.isValid() || value.isNull())
        return absent;
    return value.toBool();
}

namespace {
// The plist types accepted when reading a discovery document back: the JSON types plus null and
// booleans.
const auto kDiscoveryPlist =
    KeyedArchiveReader::jsonTypes() | KeyedArchiveReader::PlistType::Null | KeyedArchiveReader::PlistType::Boolean;
} // namespace

// The dictionary goes under its own key. Each top-level entry is also written separately, except
// one named like that key or beginning with '$'.
void ODRServiceDiscovery::encodeWithCoder(KeyedArchiveWriter &coder) const
{
    coder.encodePlist(QStringLiteral("discoveryDictionary"), m_dictionary);
    // The older layout kept the document's own keys at the top of the object.
    for (auto it = m_dictionary.begin(); it != m_dictionary.end(); ++it)
        if (it.key() != QStringLiteral("discoveryDictionary") && !it.key().startsWith(QLatin1Char('$')))
            coder.encodePlist(it.key(), it.value());
}

KeyedArchiveWriter ODRServiceDiscovery::archive() const
{
    KeyedArchiveWriter coder(className);
    encodeWithCoder(coder);
    return coder;
}

std::optional<ODRServiceDiscovery> ODRServiceDiscovery::decodeWithCoder(const KeyedArchiveReader &coder)
{
    std::optional<QVariant> dictionary;
    // A newer archive has the nested key. Otherwise the whole archived object is read as the
    // dictionary, in the older layout.
    if (coder.containsValueForKey(QStringLiteral("discoveryDictionary")))
        dictionary = coder.decodePlist(QStringLiteral("discoveryDictionary"), kDiscoveryPlist);
    else
        dictionary = coder.asPlist(kDiscoveryPlist);
    if (!dictionary || dictionary->metaType().id() != QMetaType::QVariantMap)
        return std::nullopt;
    // Going through fromDictionary re-checks the required fields, so an archive missing one
    // decodes to nullopt.
    return fromDictionary(dictionary->toMap());
}

// ---- configuration ------------------------------------------------------------

ODRServiceConfiguration::ODRServiceConfiguration(std::optional<QUrl> authorizationEndpoint,
                                                 std::optional<QUrl> tokenEndpoint, std::optional<QUrl> issuer,
                                                 std::optional<QUrl> registrationEndpoint,
                                                 std::optional<QUrl> endSessionEndpoint,
                                                 std::optional<ODRServiceDiscovery> discoveryDocument)
    : m_authorizationEndpoint(std::move(authorizationEndpoint)),
      m_tokenEndpoint(std::move(tokenEndpoint)),
      m_issuer(std::move(issuer)),
      m_registrationEndpoint(std::move(registrationEndpoint)),
      m_endSessionEndpoint(std::move(endSessionEndpoint)),
      m_discoveryDocument(std::move(discoveryDocument))
{
}

// The endpoints are copied out of the document, and the document itself is kept for later lookups.
ODRServiceConfiguration::ODRServiceConfiguration(const ODRServiceDiscovery &document)
    : ODRServiceConfiguration(document.authorizationEndpoint(), document.tokenEndpoint(), document.issuer(),
                              document.registrationEndpoint(), document.endSessionEndpoint(), document)
{
}

QString ODRServiceConfiguration::description() const
{
    using ODRDescription::text;
    // The issuer is not part of this text.
    return QStringLiteral("ODRServiceConfiguration authorizationEndpoint: %1, tokenEndpoint: %2, "
                          "registrationEndpoint: %3, endSessionEndpoint: %4, discoveryDocument: [%5]")
        .arg(text(m_authorizationEndpoint), text(m_tokenEndpoint), text(m_registrationEndpoint),
             text(m_endSessionEndpoint),
             m_discoveryDocument ? text(QVariant(m_discoveryDocument->discoveryDictionary()))
                                 : QStringLiteral("(null)"));
}

KeyedArchiveWriter ODRServiceConfiguration::archive() const
{
    KeyedArchiveWriter coder(className);
    coder.encodeURL(QStringLiteral("authorizationEndpoint"), m_authorizationEndpoint);
    coder.encodeURL(QStringLiteral("tokenEndpoint"), m_tokenEndpoint);
    coder.encodeURL(QStringLiteral("issuer"), m_issuer);
    coder.encodeURL(QStringLiteral("registrationEndpoint"), m_registrationEndpoint);
    if (m_discoveryDocument)
        coder.encodeObject(QStringLiteral("discoveryDocument"), m_discoveryDocument->archive());
    coder.encodeURL(QStringLiteral("endSessionEndpoint"), m_endSessionEndpoint);
    return coder;
}

std::optional<ODRServiceConfiguration> ODRServiceConfiguration::decodeWithCoder(const KeyedArchiveReader &coder)
{
    auto authorization = coder.decodeURL(QStringLiteral("authorizationEndpoint"));
    auto token = coder.decodeURL(QStringLiteral("tokenEndpoint"));
    // Only the authorization and token endpoints are required. The issuer, the registration and
    // end-session endpoints, and the discovery document may all be absent.
    if (!authorization || !token)
        return std::nullopt;
    // When decodeNested yields nothing, the configuration is built without a discovery document
    // instead of failing.
    const auto discovery =
        ODRArchiveHelpers::decodeNested<ODRServiceDiscovery>(coder, QStringLiteral("discoveryDocument"));
    return ODRServiceConfiguration(authorization, token, coder.decodeURL(QStringLiteral("issuer")),
                                   coder.decodeURL(QStringLiteral("registrationEndpoint")),
                                   coder.decodeURL(QStringLiteral("endSessionEndpoint")), discovery);
}
