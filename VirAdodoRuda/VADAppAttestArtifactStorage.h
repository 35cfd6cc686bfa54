/*
 * Declares asynchronous storage for a single attestation artifact tagged with the key identifier
 * it belongs to, plus a keychain-backed implementation.
 */
#pragma once

#include "Promises/PMSPromise.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

namespace VZV {
// Only declared here, so this header need not pull in the keychain code.
class VZVKeychainStorage;
}

namespace VAD {

class VADAppAttestArtifactStorageProtocol {
public:
    virtual ~VADAppAttestArtifactStorageProtocol() = default;
    // No artifact removes the stored one (the key identifier plays no part then).
    virtual PMS::PMSPromise<std::optional<QByteArray>> setArtifact(const std::optional<QByteArray> &artifact,
                                                                   const QString &keyID) = 0;
    // Nothing unless the stored artifact belongs to that key.
    virtual PMS::PMSPromise<std::optional<QByteArray>> getArtifactForKey(const QString &keyID) = 0;
};

class VADAppAttestArtifactStorage : public VADAppAttestArtifactStorageProtocol {
public:
    static inline const QString kServiceName = QStringLiteral("com.zuvaroda.irivo.app_attest_artifact_storage");

    VADAppAttestArtifactStorage(const QString &keySuffix, std::shared_ptr<VZV::VZVKeychainStorage> keychainStorage,
                                const QString &accessGroup);
    // Builds without a caller-supplied keychain storage.
    VADAppAttestArtifactStorage(const QString &keySuffix, const QString &accessGroup);

    PMS::PMSPromise<std::optional<QByteArray>> setArtifact(const std::optional<QByteArray> &artifact,
                                                           const QString &keyID) override;
    PMS::PMSPromise<std::optional<QByteArray>> getArtifactForKey(const QString &keyID) override;
    QString artifactKey() const;

private:
    // The provider passes serviceName.resourceName here, the same suffix its key identifier
    // storage gets.
    const QString m_keySuffix;
    std::shared_ptr<VZV::VZVKeychainStorage> m_keychainStorage;
    const QString m_accessGroup;
};

} // namespace VAD
