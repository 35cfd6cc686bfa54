#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// One item's identity in the secure item store.
struct KVSKeychainQuery {
    QString service;
    QString account;
    bool dataProtection = true;
    std::optional<QString> accessGroup;

    bool operator==(const KVSKeychainQuery &) const = default;
};

// The secure item store under the keychain helper. Statuses: 0 success,
// kItemNotFound, anything else a failure.
class KVSKeychainBackend {
public:
    static constexpr qint32 kSuccess = 0;
    static constexpr qint32 kItemNotFound = -25300;
    static constexpr qint32 kNotAvailable = -25291;
    static constexpr qint32 kInteractionNotAllowed = -25308;

    virtual ~KVSKeychainBackend() = default;
    virtual qint32 copyMatching(const KVSKeychainQuery &query, QByteArray *data) = 0;
    // Replaces any item of that identity in one step: a refused write keeps the old one.
    // `accessible` is recorded only; the desktop has no matching policy.
    virtual qint32 replace(const KVSKeychainQuery &query, const QByteArray &data,
                           const std::optional<QString> &accessible) = 0;
    virtual qint32 remove(const KVSKeychainQuery &query) = 0;
};
