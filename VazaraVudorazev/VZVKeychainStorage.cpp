#include "VazaraVudorazev/VZVKeychainStorage.h"

#include "VazaraVudorazev/VZVKeyedArchive.h"
#include "VazaraVudorazev/VZVKeychainUtils.h"

#include "VazaraVudorazev/VZVSerialWorker.h"

namespace VZV {

namespace {
// One thread and a FIFO queue each: work runs in the order it was submitted. They
// are shared by every store and live as long as the process, because queued work
// keeps its store alive and a store's last owner may let go on one of these threads,
// where waiting for the worker to finish would never end.
VZVSerialWorker *keychainWorker()
{
    static auto *pool = new VZVSerialWorker(QStringLiteral("com.vzv.KeychainStorage.Keychain"));
    return pool;
}

VZVSerialWorker *cacheWorker()
{
    static auto *pool = new VZVSerialWorker(QStringLiteral("com.vzv.KeychainStorage.InMemoryCache"));
    return pool;
}
} // namespace

std::shared_ptr<VZVKeychainStorage> VZVKeychainStorage::initWithService(const QString &service)
{
    return initWithService(service, std::make_shared<VZVObjectCache>(5));
}

std::shared_ptr<VZVKeychainStorage> VZVKeychainStorage::initWithService(const QString &service,
                                                                        std::shared_ptr<VZVObjectCache> cache)
{
    return std::shared_ptr<VZVKeychainStorage>(new VZVKeychainStorage(service, std::move(cache)));
}

VZVKeychainStorage::VZVKeychainStorage(const QString &service, std::shared_ptr<VZVObjectCache> cache)
    : m_keychainQueue(keychainWorker()),
      m_inMemoryCacheQueue(cacheWorker()),
      m_service(service),
      m_inMemoryCache(std::move(cache))
{
}

void VZVKeychainStorage::setKeychainRef(const QString &collectionPath)
{
    std::lock_guard lock(m_refMutex);
    m_keychainRef = collectionPath;
}

QString VZVKeychainStorage::keychainRef() const
{
    std::lock_guard lock(m_refMutex);
    return m_keychainRef;
}

QVariantMap VZVKeychainStorage::keychainQueryWithKey(const QString &key, const QString &accessGroup) const
{
    QVariantMap query{{kSecClass, kSecClassGenericPassword},
                      {kSecAttrService, m_service},
                      {kSecAttrAccount, key},
                      {kSecUseDataProtectionKeychain, true}};
    if (!accessGroup.isEmpty())
        query.insert(kSecAttrAccessGroup, accessGroup);
    const QString ref = keychainRef();
    if (!ref.isEmpty()) {
        query.insert(kSecUseKeychain, ref);
        query.insert(kSecMatchSearchList, QStringList{ref});
    }
    return query;
}

void VZVKeychainStorage::getObjectForKey(const QString &key, const VZVObjectClass &objectClass,
                                         const QString &accessGroup, ObjectCompletion completionHandler)
{
    auto self = shared_from_this();
    m_inMemoryCacheQueue->start([self, key, objectClass, accessGroup, completionHandler] {
        if (VZVObject cached = self->m_inMemoryCache->objectForKey(key)) {
            completionHandler(cached, std::nullopt);
            return;
        }
        self->readFromKeychain(key, objectClass, accessGroup, self->m_keyGenerations.value(key), completionHandler);
    });
}

void VZVKeychainStorage::getObjectFromKeychainForKey(const QString &key, const VZVObjectClass &objectClass,
                                                     const QString &accessGroup, ObjectCompletion completionHandler)
{
    // The key's generation is only read on the cache worker, in order with writes.
    auto self = shared_from_this();
    m_inMemoryCacheQueue->start([self, key, objectClass, accessGroup, completionHandler] {
        self->readFromKeychain(key, objectClass, accessGroup, self->m_keyGenerations.value(key), completionHandler);
    });
}

void VZVKeychainStorage::readFromKeychain(const QString &key, const VZVObjectClass &objectClass,
                                          const QString &accessGroup, quint64 generation,
                                          ObjectCompletion completionHandler)
{
    auto self = shared_from_this();
    m_keychainQueue->start([self, key, objectClass, accessGroup, generation, completionHandler] {
        std::optional<tavi::Error> error;
        const std::optional<QByteArray> data =
            VZVKeychainUtils::getItemWithQuery(self->keychainQueryWithKey(key, accessGroup), &error);
        if (error) {
            completionHandler(nullptr, error);
            return;
        }
        if (!data) {
            completionHandler(nullptr, std::nullopt);
            return;
        }
        VZVObject object = VZVKeyedArchive::unarchivedObject(objectClass, *data, &error);
        if (error) {
            completionHandler(nullptr, error);
            return;
        }
        self->m_inMemoryCacheQueue->start([self, key, object, generation, completionHandler] {
            // A write or removal of the key that came after this read missed the
            // cache has put its own answer there: the object read here is older and
            // must not replace it.
            if (object && self->m_keyGenerations.value(key) == generation)
                self->m_inMemoryCache->setObject(object, key);
            completionHandler(object, std::nullopt);
        });
    });
}

void VZVKeychainStorage::setObject(VZVObject object, const QString &key, const QString &accessGroup,
                                   ObjectCompletion completionHandler)
{
    auto self = shared_from_this();
    m_inMemoryCacheQueue->start([self, object, key, accessGroup, completionHandler] {
        ++self->m_keyGenerations[key];
        self->m_inMemoryCache->setObject(object, key);
        self->m_keychainQueue->start([self, object, key, accessGroup, completionHandler] {
            std::optional<tavi::Error> error;
            if (object) {
                const QByteArray data = VZVKeyedArchive::archivedData(*object);
                VZVKeychainUtils::setItem(data, self->keychainQueryWithKey(key, accessGroup), &error);
            }
            if (!error) {
                completionHandler(object, std::nullopt);
                return;
            }
            // An object that was not stored must not be answered from the cache, or
            // this process would see a value that is gone after a restart. Only this
            // write's own entry is dropped: a later write may already have replaced it.
            self->m_inMemoryCacheQueue->start([self, object, key, error, completionHandler] {
                if (self->m_inMemoryCache->objectForKey(key) == object)
                    self->m_inMemoryCache->removeObjectForKey(key);
                completionHandler(nullptr, error);
            });
        });
    });
}

void VZVKeychainStorage::removeObjectForKey(const QString &key, const QString &accessGroup,
                                            ErrorCompletion completionHandler)
{
    auto self = shared_from_this();
    m_inMemoryCacheQueue->start([self, key, accessGroup, completionHandler] {
        ++self->m_keyGenerations[key];
        self->m_inMemoryCache->removeObjectForKey(key);
        self->m_keychainQueue->start([self, key, accessGroup, completionHandler] {
            std::optional<tavi::Error> error;
            VZVKeychainUtils::removeItemWithQuery(self->keychainQueryWithKey(key, accessGroup), &error);
            completionHandler(error);
        });
    });
}

void VZVKeychainStorage::resetInMemoryCache()
{
    m_inMemoryCache->removeAllObjects();
}

} // namespace VZV
