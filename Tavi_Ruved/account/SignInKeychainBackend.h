#pragma once

#include "KVSOdavu/KVSSecretServiceKeychainBackend.h"

#include <QHash>

#include <mutex>

namespace tavi {

// The Google sign-in's keychain as the app runs it: the Secret Service under the app's
// keyring policy (a save made while the user's sign-in runs may ask to unlock), and
// when no keyring can be had, the item kept in memory so the sign-in still completes
// for this run. Reads see the memory copy first.
class SignInKeychainBackend : public KVSKeychainBackend {
public:
    SignInKeychainBackend();

    qint32 copyMatching(const KVSKeychainQuery &query, QByteArray *data) override;
    qint32 replace(const KVSKeychainQuery &query, const QByteArray &data,
                   const std::optional<QString> &accessible) override;
    qint32 remove(const KVSKeychainQuery &query) override;

    // Whether some item lives only in memory.
    bool holdsUnsavedItems() const;

private:
    KVSSecretServiceKeychainBackend m_keyring;
    mutable std::mutex m_mutex;
    QHash<QString, QByteArray> m_unsaved;
};

} // namespace tavi
