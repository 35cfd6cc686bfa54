#pragma once

#include "platform/core/Error.h"

#include <QByteArray>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace VZV {

// Keys of a keychain query. Items live in the desktop's Secret Service under the
// project's one item schema: attributes service and account, plus accessGroup when
// one is given. `kSecUseKeychain` names a collection by its alias ("login", "session").
inline const QString kSecClass = QStringLiteral("class");
inline const QString kSecClassGenericPassword = QStringLiteral("genp");
inline const QString kSecAttrService = QStringLiteral("service");
inline const QString kSecAttrAccount = QStringLiteral("account");
inline const QString kSecAttrAccessGroup = QStringLiteral("accessGroup");
inline const QString kSecUseDataProtectionKeychain = QStringLiteral("dataProtection");
inline const QString kSecUseKeychain = QStringLiteral("keychain");
inline const QString kSecMatchSearchList = QStringLiteral("matchSearchList");

inline const QString kVZVKeychainErrorDomain = QStringLiteral("com.vzv.keychain.ErrorDomain");

// Keychain status codes the Secret Service's failures are reported as.
inline constexpr int errSecItemNotFound = -25300;
inline constexpr int errSecNotAvailable = -25291;
inline constexpr int errSecInteractionNotAllowed = -25308;
inline constexpr int errSecIO = -25293;
inline constexpr int errSecNoSuchKeychain = -25294;

class VZVKeychainUtils {
public:
    // Blocking calls: run them on the store's keychain worker, never on the UI thread.
    // A locked collection is never unlocked (that would raise a prompt nobody may
    // answer): it reports errSecInteractionNotAllowed.
    static std::optional<QByteArray> getItemWithQuery(const QVariantMap &query, std::optional<tavi::Error> *error);
    // Replaces the secret of an existing item in one step, so a failed write keeps the
    // previous value.
    static bool setItem(const QByteArray &item, const QVariantMap &query, std::optional<tavi::Error> *error);
    static bool removeItemWithQuery(const QVariantMap &query, std::optional<tavi::Error> *error);

    static tavi::Error keychainErrorWithFunction(const QString &function, int status);
    static QVariantMap multiplatformQueryWithQuery(const QVariantMap &query);
};

} // namespace VZV
