/*
 * Declares the immutable client configuration: a required client id plus an optional server client
 * id, hosted domain and openID realm. It is shared as a pointer to const and offers a debug
 * description and a keyed-archive round trip.
 */
#pragma once

#include "Odavu/KeyedArchiveReader.h"
#include "Odavu/KeyedArchiveWriter.h"

#include <QString>

#include <memory>
#include <optional>

// The client a sign-in runs for. Immutable: copies share the one object.
class RRDConfiguration {
public:
    // The archive class name, which description() also shows as the type.
    static inline const QString className = QStringLiteral("RRDConfiguration");

    static std::shared_ptr<const RRDConfiguration> create(QString clientID,
                                                          std::optional<QString> serverClientID = std::nullopt,
                                                          std::optional<QString> hostedDomain = std::nullopt,
                                                          std::optional<QString> openIDRealm = std::nullopt);

    const QString &clientID() const { return m_clientID; }
    const std::optional<QString> &serverClientID() const { return m_serverClientID; }
    const std::optional<QString> &hostedDomain() const { return m_hostedDomain; }
    const std::optional<QString> &openIDRealm() const { return m_openIDRealm; }

    QString description() const;
    tavi::KeyedArchiveWriter archive() const;
    // None without "clientID".
    static std::shared_ptr<const RRDConfiguration> decodeWithCoder(const tavi::KeyedArchiveReader &coder);

    // Public because create() builds through std::make_shared, which needs a constructor it can
    // reach.
    RRDConfiguration(QString clientID, std::optional<QString> serverClientID, std::optional<QString> hostedDomain,
                     std::optional<QString> openIDRealm);

private:
    // Set only at construction, with no setters, so shared holders never see any field change.
    QString m_clientID;
    std::optional<QString> m_serverClientID;
    std::optional<QString> m_hostedDomain;
    std::optional<QString> m_openIDRealm;
};

using RRDConfigurationPtr = std::shared_ptr<const RRDConfiguration>;
