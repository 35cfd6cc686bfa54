/*
 * Wraps the Secret Service backend with an in-memory map keyed by item key: saves the keyring
 * refuses during an active sign-in land in the map, reads check the map first, and removes clear
 * both. The mutex guards only the map; keyring calls run outside it.
 */
#include "Tavi_Ruved/account/SignInKeychainBackend.h"

#include "platform/core/EventLog.h"

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcAuth)

using namespace Qt::StringLiterals;

namespace tavi {

SignInKeychainBackend::SignInKeychainBackend() : m_keyring([] { return KeychainSignInScope::currentAccess(); })
{
}

qint32 SignInKeychainBackend::copyMatching(const KVSKeychainQuery &query, QByteArray *data)
{
    {
        std::lock_guard lock(m_mutex);
        const auto unsaved = m_unsaved.constFind(KVSSecretServiceKeychainBackend::itemKey(query));
        if (unsaved != m_unsaved.cend()) {
            if (data)
                *data = *unsaved;
            return kSuccess;
        }
    }
    return m_keyring.copyMatching(query, data);
}

qint32 SignInKeychainBackend::replace(const KVSKeychainQuery &query, const QByteArray &data,
                                      const std::optional<QString> &accessible)
{
    const QString key = KVSSecretServiceKeychainBackend::itemKey(query);
    const qint32 status = m_keyring.replace(query, data, accessible);
    std::lock_guard lock(m_mutex);
    if (status == kSuccess) {
        // A successful keyring save drops any memory copy, so later reads return the keyring's
        // value.
        m_unsaved.remove(key);
        return kSuccess;
    }
    // Only the sign-in the user is waiting on may end up in memory; anything else
    // fails as the library expects.
    if (!KeychainSignInScope::active())
        return status;
    m_unsaved.insert(key, data);
    log::event(lcAuth(), u"auth_google_item_in_memory", {});
    return kSuccess;
}

qint32 SignInKeychainBackend::remove(const KVSKeychainQuery &query)
{
    bool hadUnsaved = false;
    {
        std::lock_guard lock(m_mutex);
        hadUnsaved = m_unsaved.remove(KVSSecretServiceKeychainBackend::itemKey(query)) > 0;
    }
    const qint32 status = m_keyring.remove(query);
    // An item that lived only in memory is missing from the keyring; passing on kItemNotFound
    // would say nothing was removed.
    return hadUnsaved && status == kItemNotFound ? kSuccess : status;
}

bool SignInKeychainBackend::holdsUnsavedItems() const
{
    std::lock_guard lock(m_mutex);
    return !m_unsaved.isEmpty();
}

} // namespace tavi
