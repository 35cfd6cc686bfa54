/*
 * Wraps an OpenID Provider's metadata as a variant map and reads each field by its key when asked,
 * so nothing is copied out or cached. Instances come only from the static factories, which take
 * JSON text, JSON bytes or a map, or from decodeWithCoder, because the map constructor is private.
 * URL fields go through urlFor, and flags go through boolFor with a default for a missing key.
 * List-like fields return the stored QVariant as it is. The map is archived and compared as a
 * whole.
 */
#pragma once

#include "Odavu/KeyedArchiveReader.h"
#include "Odavu/KeyedArchiveWriter.h"
#include "platform/core/Error.h"

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>

#include <optional>

// An OpenID Provider's metadata document. Readers look the key up at call time.
class ODRServiceDiscovery {
public:
    static inline const QString className = QStringLiteral("ODRServiceDiscovery");

    // Each returns none with `error` filled (when given) if the document is unusable.
    static std::optional<ODRServiceDiscovery> fromJSON(const QString &json, tavi::Error *error = nullptr);
    static std::optional<ODRServiceDiscovery> fromJSONData(const QByteArray &data, tavi::Error *error = nullptr);
    static std::optional<ODRServiceDiscovery> fromDictionary(const QVariantMap &dictionary,
                                                             tavi::Error *error = nullptr);
    static bool dictionaryHasRequiredFields(const QVariantMap &dictionary, tavi::Error *error = nullptr);

    // Gives the raw map, so a key with no accessor here can still be read by the caller.
    const QVariantMap &discoveryDictionary() const { return m_dictionary; }

    std::optional<QUrl> issuer() const { return urlFor(QStringLiteral("issuer")); }
    std::optional<QUrl> authorizationEndpoint() const { return urlFor(QStringLiteral("authorization_endpoint")); }
    std::optional<QUrl> deviceAuthorizationEndpoint() const
    {
        return urlFor(QStringLiteral("device_authorization_endpoint"));
    }
    std::optional<QUrl> tokenEndpoint() const { return urlFor(QStringLiteral("token_endpoint")); }
    std::optional<QUrl> userinfoEndpoint() const { return urlFor(QStringLiteral("userinfo_endpoint")); }
    std::optional<QUrl> jwksURL() const { return urlFor(QStringLiteral("jwks_uri")); }
    std::optional<QUrl> registrationEndpoint() const { return urlFor(QStringLiteral("registration_endpoint")); }
    std::optional<QUrl> endSessionEndpoint() const { return urlFor(QStringLiteral("end_session_endpoint")); }
    // List-valued fields return the stored QVariant without conversion; a missing key gives an
    // invalid QVariant, since QMap::value returns a default-constructed value.
    QVariant scopesSupported() const { return m_dictionary.value(QStringLiteral("scopes_supported")); }
    QVariant responseTypesSupported() const { return m_dictionary.value(QStringLiteral("response_types_supported")); }
    QVariant responseModesSupported() const { return m_dictionary.value(QStringLiteral("response_modes_supported")); }
    QVariant grantTypesSupported() const { return m_dictionary.value(QStringLiteral("grant_types_supported")); }
    QVariant acrValuesSupported() const { return m_dictionary.value(QStringLiteral("acr_values_supported")); }
    QVariant subjectTypesSupported() const { return m_dictionary.value(QStringLiteral("subject_types_supported")); }
    QVariant IDTokenSigningAlgorithmValuesSupported() const
    {
        return m_dictionary.value(QStringLiteral("id_token_signing_alg_values_supported"));
    }
    QVariant IDTokenEncryptionAlgorithmValuesSupported() const
    {
        return m_dictionary.value(QStringLiteral("id_token_encryption_alg_values_supported"));
    }
    QVariant IDTokenEncryptionEncodingValuesSupported() const
    {
        return m_dictionary.value(QStringLiteral("id_token_encryption_enc_values_supported"));
    }
    QVariant userinfoSigningAlgorithmValuesSupported() const
    {
        return m_dictionary.value(QStringLiteral("userinfo_signing_alg_values_supported"));
    }
    QVariant userinfoEncryptionAlgorithmValuesSupported() const
    {
        return m_dictionary.value(QStringLiteral("userinfo_encryption_alg_values_supported"));
    }
    QVariant userinfoEncryptionEncodingValuesSupported() const
    {
        return m_dictionary.value(QStringLiteral("userinfo_encryption_enc_values_supported"));
    }
    QVariant requestObjectSigningAlgorithmValuesSupported() const
    {
        return m_dictionary.value(QStringLiteral("request_object_signing_alg_values_supported"));
    }
    QVariant requestObjectEncryptionAlgorithmValuesSupported() const
    {
        return m_dictionary.value(QStringLiteral("request_object_encryption_alg_values_supported"));
    }
    QVariant requestObjectEncryptionEncodingValuesSupported() const
    {
        return m_dictionary.value(QStringLiteral("request_object_encryption_enc_values_supported"));
    }
    QVariant tokenEndpointAuthMethodsSupported() const
    {
        return m_dictionary.value(QStringLiteral("token_endpoint_auth_methods_supported"));
    }
    QVariant tokenEndpointAuthSigningAlgorithmValuesSupported() const
    {
        return m_dictionary.value(QStringLiteral("token_endpoint_auth_signing_alg_values_supported"));
    }
    QVariant displayValuesSupported() const { return m_dictionary.value(QStringLiteral("display_values_supported")); }
    QVariant claimTypesSupported() const { return m_dictionary.value(QStringLiteral("claim_types_supported")); }
    QVariant claimsSupported() const { return m_dictionary.value(QStringLiteral("claims_supported")); }
    std::optional<QUrl> serviceDocumentation() const { return urlFor(QStringLiteral("service_documentation")); }
    QVariant claimsLocalesSupported() const { return m_dictionary.value(QStringLiteral("claims_locales_supported")); }
    QVariant UILocalesSupported() const { return m_dictionary.value(QStringLiteral("ui_locales_supported")); }
    // The second argument of boolFor is the result when the key is absent: false for this flag and
    // most others.
    bool claimsParameterSupported() const { return boolFor(QStringLiteral("claims_parameter_supported"), false); }
    bool requestParameterSupported() const { return boolFor(QStringLiteral("request_parameter_supported"), false); }
    bool requestURIParameterSupported() const
    {
        // Unlike the other flags, this one reads as true when the key is absent.
        return boolFor(QStringLiteral("request_uri_parameter_supported"), true);
    }
    bool requireRequestURIRegistration() const
    {
        return boolFor(QStringLiteral("require_request_uri_registration"), false);
    }
    std::optional<QUrl> OPPolicyURI() const { return urlFor(QStringLiteral("op_policy_uri")); }
    std::optional<QUrl> OPTosURI() const { return urlFor(QStringLiteral("op_tos_uri")); }

    void encodeWithCoder(tavi::KeyedArchiveWriter &coder) const;
    tavi::KeyedArchiveWriter archive() const;
    static std::optional<ODRServiceDiscovery> decodeWithCoder(const tavi::KeyedArchiveReader &coder);

    // Equality is equality of the stored maps, so two documents with the same keys and values
    // compare equal however they were built.
    bool operator==(const ODRServiceDiscovery &other) const = default;

private:
    // Private, so every instance comes from a factory or from decodeWithCoder; the map is moved
    // in.
    explicit ODRServiceDiscovery(QVariantMap dictionary) : m_dictionary(std::move(dictionary)) {}
    // Shared by every URL accessor, so a change to how a value becomes a QUrl reaches all of them
    // at once.
    std::optional<QUrl> urlFor(const QString &key) const;
    // absent is returned when the key is missing, which lets each flag pass its own default.
    bool boolFor(const QString &key, bool absent) const;

    // The only state: every accessor reads it at call time.
    QVariantMap m_dictionary;
};
