/*
 * Persists the single last token as an archived record in the keychain and reads it back. The
 * stored-token class converts between a token and its archived map. The storage wraps each
 * keychain call in a promise started on the global queue and maps keychain failures to the
 * client's keychain error. Setting no token removes the record instead of writing one.
 */
#include "VirAdodoRuda/VADIrivoStorage.h"

#include "VirAdodoRuda/VADIrivoErrorUtil.h"
#include "VirAdodoRuda/VADIrivoStoredToken.h"

#include "VazaraVudorazev/VZVKeyedArchive.h"
#include "VazaraVudorazev/VZVKeychainStorage.h"

namespace VAD {

using PMS::PMSPromise;
using PMS::PMSResolution;
using tavi::Error;
using StoredTokenPromise = PMSPromise<std::optional<VADIrivoToken>>;

void VADIrivoStoredToken::updateWithToken(const VADIrivoToken &irivoToken)
{
    token = irivoToken.token();
    expirationDate = irivoToken.expirationDate();
    receivedAtDate = irivoToken.receivedAtDate();
}

VADIrivoToken VADIrivoStoredToken::irivoToken() const
{
    return VADIrivoToken(token, expirationDate, receivedAtDate);
}

QCborMap VADIrivoStoredToken::encodeWithCoder() const
{
    QCborMap map;
    map.insert(QStringLiteral("token"), token);
    map.insert(QStringLiteral("expirationDate"), QCborValue(expirationDate));
    map.insert(QStringLiteral("receivedAtDate"), QCborValue(receivedAtDate));
    // Each record carries the current version constant.
    map.insert(QStringLiteral("storageVersion"), kStorageVersion);
    return map;
}

VZV::VZVObjectClass VADIrivoStoredToken::objectClass()
{
    return {QStringLiteral("VADIrivoStoredToken"), [](const QCborMap &map) -> VZV::VZVObject {
                // Decoding never refuses a map, so even an empty record becomes a token with an
                // empty string and invalid dates.
                auto stored = std::make_shared<VADIrivoStoredToken>();
                // The version is read and not acted on; absent values stay empty.
                stored->token = map.value(QStringLiteral("token")).toString();
                stored->expirationDate = map.value(QStringLiteral("expirationDate")).toDateTime();
                stored->receivedAtDate = map.value(QStringLiteral("receivedAtDate")).toDateTime();
                return stored;
            }};
}

// The key selects the record; the access group is passed on every keychain call.
VADIrivoStorage::VADIrivoStorage(const QString &tokenKey, std::shared_ptr<VZV::VZVKeychainStorage> keychainStorage,
                                 const QString &accessGroup)
    : m_tokenKey(tokenKey),
      m_keychainStorage(std::move(keychainStorage)),
      m_accessGroup(accessGroup)
{
}

// Uses a keychain storage bound to this module's fixed service name.
VADIrivoStorage::VADIrivoStorage(const QString &tokenKey, const QString &accessGroup)
    : VADIrivoStorage(tokenKey, VZV::VZVKeychainStorage::initWithService(kServiceName), accessGroup)
{
}

StoredTokenPromise VADIrivoStorage::getToken()
{
    // Copies are captured instead of this, so the async block does not need the storage object to
    // stay alive.
    auto keychain = m_keychainStorage;
    const QString key = m_tokenKey;
    const QString group = m_accessGroup;
    // Runs on the global queue; the promise settles only when the keychain callback runs.
    return StoredTokenPromise::async(PMS::DispatchQueue::global(), [keychain, key, group](auto fulfill, auto reject) {
        keychain->getObjectForKey(key, VADIrivoStoredToken::objectClass(), group,
                                  [fulfill, reject](VZV::VZVObject object, std::optional<Error> error) {
                                      // A record of another class is no token, not a failure.
                                      if (error && !error->is(VZV::VZVKeyedArchive::kUnarchiveErrorDomain,
                                                              VZV::VZVKeyedArchive::kUnarchiveErrorCode)) {
                                          reject(VADIrivoErrorUtil::keychainErrorWithError(*error));
                                          return;
                                      }
                                      // A null object, or one of another type, fulfils with
                                      // nothing, so an absent token is not an error.
                                      auto stored = std::dynamic_pointer_cast<const VADIrivoStoredToken>(object);
                                      fulfill(stored ? std::optional(stored->irivoToken()) : std::nullopt);
                                  });
    });
}

StoredTokenPromise VADIrivoStorage::setToken(const std::optional<VADIrivoToken> &token)
{
    auto keychain = m_keychainStorage;
    const QString key = m_tokenKey;
    const QString group = m_accessGroup;
    return StoredTokenPromise::async(PMS::DispatchQueue::global(), [keychain, key, group, token](auto fulfill,
                                                                                                 auto reject) {
        // An empty optional means delete: the record is removed and the promise fulfils with
        // nothing.
        if (!token) {
            keychain->removeObjectForKey(key, group, [fulfill, reject](std::optional<Error> error) {
                if (error)
                    reject(VADIrivoErrorUtil::keychainErrorWithError(*error));
                else
                    fulfill(std::optional<VADIrivoToken>());
            });
            return;
        }
        auto stored = std::make_shared<VADIrivoStoredToken>();
        stored->updateWithToken(*token);
        // The caller's token, not the stored record, fulfils the promise, so callers get back
        // exactly what they passed.
        keychain->setObject(stored, key, group, [fulfill, reject, token](VZV::VZVObject, std::optional<Error> error) {
            if (error)
                reject(VADIrivoErrorUtil::keychainErrorWithError(*error));
            else
                fulfill(token);
        });
    });
}

} // namespace VAD
