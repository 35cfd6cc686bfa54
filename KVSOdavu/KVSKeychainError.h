/*
 * Declares the keychain error domain, its codes and the helpers that build each error with its
 * payload, shared by the keychain store and its helper.
 */
#pragma once

#include "platform/core/Error.h"

#include <QString>

#include <memory>
#include <optional>

class KVSAuthSession;

// The errors of the keychain store and its helper, in one domain.
namespace KVSKeychainError {

inline const QString domain = QStringLiteral("KVSOdavuKeychainErrorDomain");

// The codes run 0 to 10 without gaps; codeFromRaw checks only the two ends, so a new code after 10
// also needs its bound raised.
enum Code : qint64 {
    unhandled = 0,
    passwordNotFound = 1,
    noService = 2,
    unexpectedPasswordData = 3,
    failedToCreateResponseStringFromAuthSession = 4,
    failedToConvertRedirectURItoURL = 5,
    failedToConvertAuthSessionToData = 6,
    failedToConvertKeychainDataToAuthSession = 7,
    failedToDeletePassword = 8,
    failedToDeletePasswordBecauseItemNotFound = 9,
    failedToSetPassword = 10,
};

std::optional<Code> codeFromRaw(qint64 raw);

tavi::Error unhandledStatus(qint32 status);
// Codes 1, 3, 7, 8, 9 and 10 carry the item name.
tavi::Error withItemName(Code code, const QString &itemName);
tavi::Error withoutPayload(Code code);
tavi::Error redirectURINotURL(const QString &redirectURI);
tavi::Error responseStringNotCreated(const std::shared_ptr<KVSAuthSession> &session);

} // namespace KVSKeychainError
