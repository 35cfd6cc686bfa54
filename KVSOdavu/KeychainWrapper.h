#pragma once

#include "KVSOdavu/KVSKeychainHelper.h"

#include <memory>

// The keychain helper: every item has the account "OAuth"; the attribute set fixed
// here shapes every query.
class KeychainWrapper : public KVSKeychainHelper {
public:
    static inline const QString kAccountName = QStringLiteral("OAuth");

    // The default backend when `backend` is null.
    explicit KeychainWrapper(KVSKeychainAttributeSet attributes, std::shared_ptr<KVSKeychainBackend> backend = {});

    // The desktop's Secret Service unless replaced (tests use an in-memory store).
    static std::shared_ptr<KVSKeychainBackend> defaultBackend();
    static void setDefaultBackend(std::shared_ptr<KVSKeychainBackend> backend);

    QString accountName() const override { return kAccountName; }
    KVSKeychainAttributeSet keychainAttributes() const override { return m_attributes; }
    KVSKeychainQuery keychainQueryForService(const QString &service) const override;
    std::optional<QString> passwordForService(const QString &service, tavi::Error *error) override;
    std::optional<QByteArray> passwordDataForService(const QString &service, tavi::Error *error) override;
    bool removePasswordForService(const QString &service, tavi::Error *error) override;
    bool setPassword(const QString &password, const QString &service, tavi::Error *error) override;
    bool setPassword(const QString &password, const QString &service, const std::optional<QString> &accessibility,
                     tavi::Error *error) override;
    bool setPasswordWithData(const QByteArray &data, const QString &service,
                             const std::optional<QString> &accessibility, tavi::Error *error) override;

private:
    KVSKeychainAttributeSet m_attributes;
    std::shared_ptr<KVSKeychainBackend> m_backend;
};
