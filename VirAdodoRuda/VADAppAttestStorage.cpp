/*
 * Keeps the App Attest key identifier in a user-defaults suite and the attestation artifact in the
 * keychain, each under a key ending in the storage's suffix so several providers can share one
 * suite or keychain service. Key identifier reads and writes happen at once and return
 * already-settled promises. Artifact calls run the keychain work on the global queue and turn
 * keychain failures into keychain errors. The artifact is saved as a record together with its key
 * identifier, so a read for any other key identifier resolves as no artifact.
 */
#include "VirAdodoRuda/VADAppAttestArtifactStorage.h"
#include "VirAdodoRuda/VADAppAttestKeyIDStorage.h"
#include "VirAdodoRuda/VADAppAttestStoredArtifact.h"
#include "VirAdodoRuda/VADIrivoErrorUtil.h"

#include "VazaraVudorazev/VZVKeyedArchive.h"
#include "VazaraVudorazev/VZVKeychainStorage.h"
#include "VazaraVudorazev/VZVUserDefaults.h"

namespace VAD {

using PMS::PMSPromise;
using tavi::Error;
using ArtifactPromise = PMSPromise<std::optional<QByteArray>>;

// Every instance opens the same kSuiteName suite; only m_keySuffix keeps their entries apart.
VADAppAttestKeyIDStorage::VADAppAttestKeyIDStorage(const QString &keySuffix)
    : m_keySuffix(keySuffix),
      m_userDefaults(std::make_shared<VZV::VZVUserDefaults>(kSuiteName))
{
}

QString VADAppAttestKeyIDStorage::keyIDStorageKey() const
{
    // For example, a suffix "S.R" gives the key "app_attest_keyID.S.R".
    return QStringLiteral("app_attest_keyID.%1").arg(m_keySuffix);
}

PMSPromise<std::optional<QString>> VADAppAttestKeyIDStorage::setAppAttestKeyID(const std::optional<QString> &keyID)
{
    // An empty optional deletes the entry, so the next getAppAttestKeyID fails with not-found.
    if (keyID)
        m_userDefaults->setObject(*keyID, keyIDStorageKey());
    else
        m_userDefaults->removeObjectForKey(keyIDStorageKey());
    // The write has already happened when this runs; the promise just hands the input back so
    // callers can chain on it.
    return PMSPromise<std::optional<QString>>::resolvedWith(keyID);
}

PMSPromise<QString> VADAppAttestKeyIDStorage::getAppAttestKeyID()
{
    const QVariant stored = m_userDefaults->objectForKey(keyIDStorageKey());
    // A missing entry, a non-string value and an empty string are all reported as not-found, never
    // as an empty identifier.
    if (stored.typeId() != QMetaType::QString || stored.toString().isEmpty())
        return PMSPromise<QString>::resolvedWith(VADIrivoErrorUtil::appAttestKeyIDNotFound());
    return PMSPromise<QString>::resolvedWith(stored.toString());
}

QCborMap VADAppAttestStoredArtifact::encodeWithCoder() const
{
    // These map keys must match the ones the decoder in objectClass reads; storageVersion is
    // written but the decoder never reads it.
    QCborMap map;
    map.insert(QStringLiteral("keyID"), keyID);
    map.insert(QStringLiteral("artifact"), artifact);
    map.insert(QStringLiteral("storageVersion"), kStorageVersion);
    return map;
}

VZV::VZVObjectClass VADAppAttestStoredArtifact::objectClass()
{
    return {QStringLiteral("VADAppAttestStoredArtifact"), [](const QCborMap &map) -> VZV::VZVObject {
                const QString keyID = map.value(QStringLiteral("keyID")).toString();
                const QByteArray artifact = map.value(QStringLiteral("artifact")).toByteArray();
                // A null object here ends up in getArtifactForKey as "no artifact", not as an
                // error.
                if (keyID.isEmpty() || artifact.isEmpty())
                    return nullptr;
                return std::make_shared<VADAppAttestStoredArtifact>(keyID, artifact);
            }};
}

VADAppAttestArtifactStorage::VADAppAttestArtifactStorage(const QString &keySuffix,
                                                         std::shared_ptr<VZV::VZVKeychainStorage> keychainStorage,
                                                         const QString &accessGroup)
    : m_keySuffix(keySuffix),
      m_keychainStorage(std::move(keychainStorage)),
      m_accessGroup(accessGroup)
{
}

// Uses a keychain storage made for kServiceName.
VADAppAttestArtifactStorage::VADAppAttestArtifactStorage(const QString &keySuffix, const QString &accessGroup)
    : VADAppAttestArtifactStorage(keySuffix, VZV::VZVKeychainStorage::initWithService(kServiceName), accessGroup)
{
}

QString VADAppAttestArtifactStorage::artifactKey() const
{
    return QStringLiteral("irivo_app_attest_artifact.%1").arg(m_keySuffix);
}

ArtifactPromise VADAppAttestArtifactStorage::getArtifactForKey(const QString &keyID)
{
    // The members are copied into locals so the async block captures values rather than this.
    auto keychain = m_keychainStorage;
    const QString key = artifactKey();
    const QString group = m_accessGroup;
    return ArtifactPromise::async(PMS::DispatchQueue::global(), [keychain, key, group, keyID](auto fulfill,
                                                                                              auto reject) {
        keychain->getObjectForKey(key, VADAppAttestStoredArtifact::objectClass(), group,
                                  [fulfill, reject, keyID](VZV::VZVObject object, std::optional<Error> error) {
                                      // A record that cannot be unarchived is not treated as a
                                      // failure; it falls through to the check below like a
                                      // missing record.
                                      if (error && !error->is(VZV::VZVKeyedArchive::kUnarchiveErrorDomain,
                                                              VZV::VZVKeyedArchive::kUnarchiveErrorCode)) {
                                          reject(VADIrivoErrorUtil::keychainErrorWithError(*error));
                                          return;
                                      }
                                      // The cast gives null for a null object or an object of
                                      // another type.
                                      auto stored = std::dynamic_pointer_cast<const VADAppAttestStoredArtifact>(object);
                                      // An artifact saved for a different key identifier counts as
                                      // absent, so a new key never picks up an older key's
                                      // artifact.
                                      if (stored && stored->keyID == keyID)
                                          fulfill(std::optional<QByteArray>(stored->artifact));
                                      else
                                          fulfill(std::optional<QByteArray>());
                                  });
    });
}

ArtifactPromise VADAppAttestArtifactStorage::setArtifact(const std::optional<QByteArray> &artifact,
                                                         const QString &keyID)
{
    auto keychain = m_keychainStorage;
    const QString key = artifactKey();
    const QString group = m_accessGroup;
    return ArtifactPromise::async(
        PMS::DispatchQueue::global(), [keychain, key, group, keyID, artifact](auto fulfill, auto reject) {
            // An empty optional deletes the record and resolves with an empty optional.
            if (!artifact) {
                keychain->removeObjectForKey(key, group, [fulfill, reject](std::optional<Error> error) {
                    if (error)
                        reject(VADIrivoErrorUtil::keychainErrorWithError(*error));
                    else
                        fulfill(std::optional<QByteArray>());
                });
                return;
            }
            // The record holds the key identifier next to the artifact, which is what lets
            // getArtifactForKey match on it; on success the promise resolves with the artifact
            // that was passed in.
            keychain->setObject(std::make_shared<VADAppAttestStoredArtifact>(keyID, *artifact), key, group,
                                [fulfill, reject, artifact](VZV::VZVObject, std::optional<Error> error) {
                                    if (error)
                                        reject(VADIrivoErrorUtil::keychainErrorWithError(*error));
                                    else
                                        fulfill(artifact);
                                });
        });
}

} // namespace VAD
