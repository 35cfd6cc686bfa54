#pragma once

#include "KVSOdavu/KVSKeychainBackend.h"

// The desktop's Secret Service through the app's keychain items. An item's key names
// the account, the service and the store flags; the bytes are kept as Base64 text.
// Calls wait on the keychain's own thread (bounded by its time-out).
class KVSSecretServiceKeychainBackend : public KVSKeychainBackend
{
public:
    static QString itemKey(const KVSKeychainQuery &query);

    qint32 copyMatching(const KVSKeychainQuery &query, QByteArray *data) override;
    qint32 replace(const KVSKeychainQuery &query, const QByteArray &data,
                   const std::optional<QString> &accessible) override;
    qint32 remove(const KVSKeychainQuery &query) override;
};
