#pragma once

#include "KVSOdavu/KVSKeychainBackend.h"
#include "platform/core/KeychainPolicy.h"

#include <functional>

// The desktop's Secret Service through the app's keychain items. An item's key names
// the account, the service and the store flags; the bytes are kept as Base64 text.
// Calls wait on the keychain's own thread (bounded by its time-out). A save into a
// locked keyring fails without a prompt, unless `access` says a sign-in the user is
// waiting on made it (the app's keyring policy).
class KVSSecretServiceKeychainBackend : public KVSKeychainBackend {
public:
    using AccessProvider = std::function<tavi::KeychainAccess()>;
    explicit KVSSecretServiceKeychainBackend(AccessProvider access = {}) : m_access(std::move(access)) {}

    static QString itemKey(const KVSKeychainQuery &query);

    qint32 copyMatching(const KVSKeychainQuery &query, QByteArray *data) override;
    qint32 replace(const KVSKeychainQuery &query, const QByteArray &data,
                   const std::optional<QString> &accessible) override;
    qint32 remove(const KVSKeychainQuery &query) override;

private:
    AccessProvider m_access;
};
