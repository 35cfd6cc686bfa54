/*
 * Holds the endpoint URLs of one authorization server, each optional, together with an optional
 * discovery document. Values are fixed at construction and read through const accessors. archive
 * writes them to a keyed archive, and decodeWithCoder reads them back. Equality compares every
 * field, the discovery document included.
 */
#pragma once

#include "Odavu/ODRServiceDiscovery.h"

#include <QString>
#include <QUrl>

#include <optional>

// The endpoints of one authorization server. Nothing is validated here.
class ODRServiceConfiguration {
public:
    static inline const QString className = QStringLiteral("ODRServiceConfiguration");

    // The authorization and token endpoints must be passed, though either may be none; the other
    // three endpoints and the discovery document default to none.
    ODRServiceConfiguration(std::optional<QUrl> authorizationEndpoint, std::optional<QUrl> tokenEndpoint,
                            std::optional<QUrl> issuer = std::nullopt,
                            std::optional<QUrl> registrationEndpoint = std::nullopt,
                            std::optional<QUrl> endSessionEndpoint = std::nullopt,
                            std::optional<ODRServiceDiscovery> discoveryDocument = std::nullopt);
    explicit ODRServiceConfiguration(const ODRServiceDiscovery &discoveryDocument);

    const std::optional<QUrl> &authorizationEndpoint() const { return m_authorizationEndpoint; }
    const std::optional<QUrl> &tokenEndpoint() const { return m_tokenEndpoint; }
    const std::optional<QUrl> &issuer() const { return m_issuer; }
    const std::optional<QUrl> &registrationEndpoint() const { return m_registrationEndpoint; }
    const std::optional<QUrl> &endSessionEndpoint() const { return m_endSessionEndpoint; }
    const std::optional<ODRServiceDiscovery> &discoveryDocument() const { return m_discoveryDocument; }

    QString description() const;

    tavi::KeyedArchiveWriter archive() const;
    // None when either mandatory endpoint is missing.
    static std::optional<ODRServiceConfiguration> decodeWithCoder(const tavi::KeyedArchiveReader &coder);

    // Defaulted equality compares all six optionals, so a configuration with a document differs
    // from one with the same URLs and none.
    bool operator==(const ODRServiceConfiguration &other) const = default;

private:
    std::optional<QUrl> m_authorizationEndpoint;
    std::optional<QUrl> m_tokenEndpoint;
    std::optional<QUrl> m_issuer;
    std::optional<QUrl> m_registrationEndpoint;
    std::optional<QUrl> m_endSessionEndpoint;
    std::optional<ODRServiceDiscovery> m_discoveryDocument;
};
