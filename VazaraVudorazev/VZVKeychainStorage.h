#pragma once

#include "VazaraVudorazev/VZVObjectCache.h"
#include "VazaraVudorazev/VZVSecureCoding.h"

#include "platform/core/Error.h"

#include <QHash>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

namespace VZV {

class VZVSerialWorker;

// Objects kept as keychain items, one item per key under one service, with a small
// cache in front. Callbacks run on the store's own workers (the cache worker for a
// cache hit or a successful read, the keychain worker otherwise): callers hop to
// their own thread.
class VZVKeychainStorage : public std::enable_shared_from_this<VZVKeychainStorage> {
public:
    using ObjectCompletion = std::function<void(VZVObject, std::optional<tavi::Error>)>;
    using ErrorCompletion = std::function<void(std::optional<tavi::Error>)>;

    static std::shared_ptr<VZVKeychainStorage> initWithService(const QString &service);
    static std::shared_ptr<VZVKeychainStorage> initWithService(const QString &service,
                                                               std::shared_ptr<VZVObjectCache> cache);

    void getObjectForKey(const QString &key, const VZVObjectClass &objectClass, const QString &accessGroup,
                         ObjectCompletion completionHandler);
    void setObject(VZVObject object, const QString &key, const QString &accessGroup,
                   ObjectCompletion completionHandler);
    void removeObjectForKey(const QString &key, const QString &accessGroup, ErrorCompletion completionHandler);
    void getObjectFromKeychainForKey(const QString &key, const VZVObjectClass &objectClass, const QString &accessGroup,
                                     ObjectCompletion completionHandler);
    void resetInMemoryCache();

    QVariantMap keychainQueryWithKey(const QString &key, const QString &accessGroup) const;

    // The alias of a Secret Service collection ("session"), or empty for the default one.
    void setKeychainRef(const QString &collectionPath);
    QString keychainRef() const;
    QString service() const { return m_service; }

private:
    VZVKeychainStorage(const QString &service, std::shared_ptr<VZVObjectCache> cache);
    // The keychain leg of a read begun when the key was at `generation`.
    void readFromKeychain(const QString &key, const VZVObjectClass &objectClass, const QString &accessGroup,
                          quint64 generation, ObjectCompletion completionHandler);

    VZVSerialWorker *m_keychainQueue;
    VZVSerialWorker *m_inMemoryCacheQueue;
    const QString m_service;
    std::shared_ptr<VZVObjectCache> m_inMemoryCache;
    // How often each key was written or removed; touched only on the cache worker,
    // so a read can tell whether a newer answer reached the cache while it was
    // in the keychain.
    QHash<QString, quint64> m_keyGenerations;
    mutable std::mutex m_refMutex;
    QString m_keychainRef;
};

} // namespace VZV
