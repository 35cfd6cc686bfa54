#pragma once

#include "VazaraVudorazev/VZVSecureCoding.h"

#include <QByteArray>
#include <QString>

namespace VAD {

// The keychain record binding an artifact to the key it was issued for.
class VADAppAttestStoredArtifact : public VZV::VZVSecureCoding {
public:
    static constexpr qint64 kStorageVersion = 1;

    VADAppAttestStoredArtifact(QString id, QByteArray bytes) : keyID(std::move(id)), artifact(std::move(bytes)) {}

    QString keyID;
    QByteArray artifact;
    qint64 storageVersion() const { return kStorageVersion; }

    QString className() const override { return QStringLiteral("VADAppAttestStoredArtifact"); }
    QCborMap encodeWithCoder() const override;
    // A record without a key identifier or without an artifact decodes as nothing.
    static VZV::VZVObjectClass objectClass();
};

} // namespace VAD
