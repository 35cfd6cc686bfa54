/*
 * Implements the keychain helper over a backend chosen at construction. Each call rejects an empty
 * service name, builds a query from the fixed account name and the attribute set, and asks the
 * backend. The backend's status is then turned into a keychain error through the optional
 * out-parameter. The process-wide default backend is created on first use and guarded by a mutex.
 * Passwords are written as UTF-8 and must decode as UTF-8 on read, and writing empty data removes
 * the item.
 */
#include "KVSOdavu/KeychainWrapper.h"

#include "KVSOdavu/KVSKeychainError.h"
#include "KVSOdavu/KVSSecretServiceKeychainBackend.h"

#include <QStringDecoder>

#include <mutex>

namespace {
// Guards the default backend slot for both reading and replacing it across threads.
std::mutex g_backendMutex;
std::shared_ptr<KVSKeychainBackend> &defaultBackendStorage()
{
    static std::shared_ptr<KVSKeychainBackend> backend;
    return backend;
}

// Stores the error only when the caller gave a pointer, and returns false so callers can return
// fail(...) directly.
bool fail(tavi::Error *out, tavi::Error error)
{
    if (out)
        *out = std::move(error);
    return false;
}
} // namespace

// The wrapper keeps its own reference, so a later setDefaultBackend does not change existing
// wrappers.
KeychainWrapper::KeychainWrapper(KVSKeychainAttributeSet attributes, std::shared_ptr<KVSKeychainBackend> backend)
    : m_attributes(std::move(attributes)),
      m_backend(backend ? std::move(backend) : defaultBackend())
{
}

std::shared_ptr<KVSKeychainBackend> KeychainWrapper::defaultBackend()
{
    std::lock_guard lock(g_backendMutex);
    // Created on first use, and again after setDefaultBackend(nullptr) clears the slot.
    if (!defaultBackendStorage())
        defaultBackendStorage() = std::make_shared<KVSSecretServiceKeychainBackend>();
    return defaultBackendStorage();
}

void KeychainWrapper::setDefaultBackend(std::shared_ptr<KVSKeychainBackend> backend)
{
    std::lock_guard lock(g_backendMutex);
    defaultBackendStorage() = std::move(backend);
}

KVSKeychainQuery KeychainWrapper::keychainQueryForService(const QString &service) const
{
    // Starts with data protection on and no access group; the attributes below can change both.
    KVSKeychainQuery query{service, kAccountName, true, std::nullopt};
    // Null attributes are skipped. A file-based attribute turns data protection off, and any other
    // attribute is read as an access group, the last one winning.
    for (const auto &attribute : m_attributes) {
        if (!attribute)
            continue;
        if (std::holds_alternative<KVSKeychainAttribute::UseFileBasedKeychain>(attribute->attribute()))
            query.dataProtection = false;
        else
            query.accessGroup = std::get<KVSKeychainAttribute::AccessGroup>(attribute->attribute()).name;
    }
    return query;
}

std::optional<QByteArray> KeychainWrapper::passwordDataForService(const QString &service, tavi::Error *error)
{
    if (service.isEmpty()) {
        fail(error, KVSKeychainError::withoutPayload(KVSKeychainError::noService));
        return std::nullopt;
    }
    QByteArray data;
    const qint32 status = m_backend->copyMatching(keychainQueryForService(service), &data);
    // A missing item gets its own error naming the service; every other non-success code is
    // reported with the code itself.
    if (status == KVSKeychainBackend::kItemNotFound) {
        fail(error, KVSKeychainError::withItemName(KVSKeychainError::passwordNotFound, service));
        return std::nullopt;
    }
    if (status != KVSKeychainBackend::kSuccess) {
        fail(error, KVSKeychainError::unhandledStatus(status));
        return std::nullopt;
    }
    return data;
}

std::optional<QString> KeychainWrapper::passwordForService(const QString &service, tavi::Error *error)
{
    const auto data = passwordDataForService(service, error);
    if (!data)
        return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(*data);
    // Stored bytes that are not valid UTF-8 give an unexpected-password-data error instead of
    // garbled text.
    if (decoder.hasError()) {
        fail(error, KVSKeychainError::withItemName(KVSKeychainError::unexpectedPasswordData, service));
        return std::nullopt;
    }
    return text;
}

bool KeychainWrapper::removePasswordForService(const QString &service, tavi::Error *error)
{
    if (service.isEmpty())
        return fail(error, KVSKeychainError::withoutPayload(KVSKeychainError::noService));
    const qint32 status = m_backend->remove(keychainQueryForService(service));
    if (status == KVSKeychainBackend::kSuccess)
        return true;
    // The not-found case gets its own code so that clearing an absent password can count as
    // success.
    if (status == KVSKeychainBackend::kItemNotFound)
        return fail(error, KVSKeychainError::withItemName(KVSKeychainError::failedToDeletePasswordBecauseItemNotFound,
                                                          service));
    return fail(error, KVSKeychainError::withItemName(KVSKeychainError::failedToDeletePassword, service));
}

// Both text overloads send UTF-8 bytes on, so an empty password removes the item.
bool KeychainWrapper::setPassword(const QString &password, const QString &service, tavi::Error *error)
{
    return setPasswordWithData(password.toUtf8(), service, std::nullopt, error);
}

bool KeychainWrapper::setPassword(const QString &password, const QString &service,
                                  const std::optional<QString> &accessibility, tavi::Error *error)
{
    return setPasswordWithData(password.toUtf8(), service, accessibility, error);
}

bool KeychainWrapper::setPasswordWithData(const QByteArray &data, const QString &service,
                                          const std::optional<QString> &accessibility, tavi::Error *error)
{
    if (service.isEmpty())
        return fail(error, KVSKeychainError::withoutPayload(KVSKeychainError::noService));
    // Empty data means removal. An item that was already absent still counts as success, while any
    // other removal failure is passed up.
    if (data.isEmpty()) {
        tavi::Error removeError;
        if (!removePasswordForService(service, &removeError) &&
            !removeError.is(KVSKeychainError::domain, KVSKeychainError::failedToDeletePasswordBecauseItemNotFound))
            return fail(error, removeError);
        return true;
    }
    // Replaced in one step rather than deleted and re-added, so a refused write keeps
    // the session that was stored before.
    if (m_backend->replace(keychainQueryForService(service), data, accessibility) != KVSKeychainBackend::kSuccess)
        return fail(error, KVSKeychainError::withItemName(KVSKeychainError::failedToSetPassword, service));
    return true;
}
