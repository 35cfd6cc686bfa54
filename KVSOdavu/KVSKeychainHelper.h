/*
 * Declares the keychain access that the store depends on, by service name only. Text and raw-byte
 * reads are separate, as are writes with and without an accessibility value. The store uses the
 * call without accessibility when its attributes hold the file-based keychain, and passes nullopt
 * to the data call in that case.
 */
#pragma once

#include "KVSOdavu/KVSKeychainAttribute.h"
#include "KVSOdavu/KVSKeychainBackend.h"
#include "platform/core/Error.h"

#include <QByteArray>
#include <QString>

#include <optional>

// Keychain access by service name, knowing nothing of sessions. Failures are
// KVSKeychainError values through the optional out-parameter.
class KVSKeychainHelper {
public:
    virtual ~KVSKeychainHelper() = default;
    virtual QString accountName() const = 0;
    virtual KVSKeychainAttributeSet keychainAttributes() const = 0;
    virtual KVSKeychainQuery keychainQueryForService(const QString &service) const = 0;
    virtual std::optional<QString> passwordForService(const QString &service, tavi::Error *error) = 0;
    virtual std::optional<QByteArray> passwordDataForService(const QString &service, tavi::Error *error) = 0;
    virtual bool removePasswordForService(const QString &service, tavi::Error *error) = 0;
    virtual bool setPassword(const QString &password, const QString &service, tavi::Error *error) = 0;
    virtual bool setPassword(const QString &password, const QString &service,
                             const std::optional<QString> &accessibility, tavi::Error *error) = 0;
    virtual bool setPasswordWithData(const QByteArray &data, const QString &service,
                                     const std::optional<QString> &accessibility, tavi::Error *error) = 0;
};
