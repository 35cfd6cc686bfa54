/*
 * Declares the archived form of a token: three public fields filled by updateWithToken and turned
 * back into a token by irivoToken. It is encoded with a fixed storage version under a class name
 * that objectClass also uses.
 */
#pragma once

#include "VirAdodoRuda/VADIrivoToken.h"

#include "VazaraVudorazev/VZVSecureCoding.h"

#include <QDateTime>

namespace VAD {

// The keychain record of the last token.
class VADIrivoStoredToken : public VZV::VZVSecureCoding {
public:
    static constexpr qint64 kStorageVersion = 2;

    QString token;
    QDateTime expirationDate;
    QDateTime receivedAtDate;
    qint64 storageVersion() const { return kStorageVersion; }

    void updateWithToken(const VADIrivoToken &irivoToken);
    VADIrivoToken irivoToken() const;

    QString className() const override { return QStringLiteral("VADIrivoStoredToken"); }
    QCborMap encodeWithCoder() const override;
    static VZV::VZVObjectClass objectClass();
};

} // namespace VAD
