/*
 * Serves keychain queries through the app's blocking keychain item calls. Each query becomes one
 * text key, the bytes are stored as Base64, and each keychain status is turned into a backend
 * status code.
 */
#include "KVSOdavu/KVSSecretServiceKeychainBackend.h"

#include "platform/core/Keychain.h"

namespace {

// Unavailable, like any value not listed, ends as kNotAvailable.
qint32 statusOf(tavi::KeychainStatus status)
{
    switch (status) {
    case tavi::KeychainStatus::found: return KVSKeychainBackend::kSuccess;
    case tavi::KeychainStatus::missing: return KVSKeychainBackend::kItemNotFound;
    case tavi::KeychainStatus::locked: return KVSKeychainBackend::kInteractionNotAllowed;
    case tavi::KeychainStatus::unavailable: break;
    }
    return KVSKeychainBackend::kNotAvailable;
}

} // namespace

QString KVSSecretServiceKeychainBackend::itemKey(const KVSKeychainQuery &query)
{
    // For example, account "OAuth", service "s", data protection off and group "g" give
    // "OAuth/s/file-based/group=g".
    QString key = query.account + u'/' + query.service;
    if (!query.dataProtection)
        key += QStringLiteral("/file-based");
    if (query.accessGroup)
        key += QStringLiteral("/group=") + *query.accessGroup;
    return key;
}

qint32 KVSSecretServiceKeychainBackend::copyMatching(const KVSKeychainQuery &query, QByteArray *data)
{
    const tavi::KeychainItem item = tavi::keychainReadItemBlocking(itemKey(query));
    if (item.status != tavi::KeychainStatus::found)
        return statusOf(item.status);
    if (data)
        *data = QByteArray::fromBase64(item.value.toLatin1());
    return kSuccess;
}

qint32 KVSSecretServiceKeychainBackend::replace(const KVSKeychainQuery &query, const QByteArray &data,
                                                const std::optional<QString> &)
{
    // Without a provider, the save runs with background access.
    const tavi::KeychainAccess access = m_access ? m_access() : tavi::KeychainAccess::background;
    const tavi::KeychainStatus status =
        tavi::keychainSaveWithBlocking(access, QString::fromLatin1(data.toBase64()), itemKey(query));
    // A save that reports missing is passed on as not available, so replace never returns
    // kItemNotFound, which callers read as an absent item.
    return statusOf(status == tavi::KeychainStatus::missing ? tavi::KeychainStatus::unavailable : status);
}

qint32 KVSSecretServiceKeychainBackend::remove(const KVSKeychainQuery &query)
{
    return statusOf(tavi::keychainDeleteBlocking(itemKey(query)).status);
}
