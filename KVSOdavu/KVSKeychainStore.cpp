/*
 * Saves, reads and removes one session in the keychain through the helper, either as a keyed
 * archive or as the older persistence string. Archive saves and reads use recordedClassName as the
 * archived class and remember the last writer and reader. The accessibility value is left out
 * whenever the store's own attribute set holds the shared file-based attribute. Failures come back
 * as false or null, with the helper's or the keychain domain's error written when a pointer is
 * given.
 */
#include "KVSOdavu/KVSKeychainStore.h"

#include "KVSOdavu/KVSAuthSession.h"
#include "KVSOdavu/KVSKeychainError.h"
#include "KVSOdavu/KVSOAuth2Compatibility.h"
#include "KVSOdavu/KeychainWrapper.h"

// With no attributes given, both the store and a new KeychainWrapper start from an empty set.
KVSKeychainStore::KVSKeychainStore(QString itemName)
    : KVSKeychainStore(std::move(itemName), std::make_shared<KeychainWrapper>(KVSKeychainAttributeSet{}))
{
}

// The same attributes go to the store and to the new wrapper it creates.
KVSKeychainStore::KVSKeychainStore(QString itemName, KVSKeychainAttributeSet keychainAttributes)
    : KVSKeychainStore(std::move(itemName), keychainAttributes, std::make_shared<KeychainWrapper>(keychainAttributes))
{
}

// The helper must be non-null: its attributes are read here to seed the store's own set.
KVSKeychainStore::KVSKeychainStore(QString itemName, std::shared_ptr<KVSKeychainHelper> keychainHelper)
    : KVSKeychainStore(std::move(itemName), keychainHelper->keychainAttributes(), keychainHelper)
{
}

KVSKeychainStore::KVSKeychainStore(QString itemName, KVSKeychainAttributeSet keychainAttributes,
                                   std::shared_ptr<KVSKeychainHelper> keychainHelper)
    : m_keychainHelper(std::move(keychainHelper)),
      m_itemName(std::move(itemName)),
      m_keychainAttributes(std::move(keychainAttributes))
{
}

// Membership compares pointers, so only the shared object from useFileBasedKeychain matches; a
// separately built file-based attribute does not, and the accessibility value is then sent.
std::optional<QString> KVSKeychainStore::accessibility() const
{
    if (m_keychainAttributes.contains(KVSKeychainAttribute::useFileBasedKeychain()))
        return std::nullopt;
    return accessibleAfterFirstUnlockThisDeviceOnly;
}

bool KVSKeychainStore::saveAuthSession(const std::shared_ptr<KVSAuthSession> &session, tavi::Error *error)
{
    return saveAuthSession(session, m_itemName, error);
}

bool KVSKeychainStore::saveAuthSession(const std::shared_ptr<KVSAuthSession> &session, const QString &itemName,
                                       tavi::Error *error)
{
    // A null session gives failedToConvertAuthSessionToData, and nothing is written.
    if (!session) {
        if (error)
            *error = KVSKeychainError::withoutPayload(KVSKeychainError::failedToConvertAuthSessionToData);
        return false;
    }
    // The writer is recorded before the keychain write, so it stays even when that write fails.
    m_lastUsedKeyedArchiver = session->archive(recordedClassName);
    const QByteArray data = m_lastUsedKeyedArchiver->archivedData();
    return m_keychainHelper->setPasswordWithData(data, itemName, accessibility(), error);
}

std::shared_ptr<KVSAuthSession> KVSKeychainStore::retrieveAuthSessionWithError(tavi::Error *error)
{
    return retrieveAuthSessionWithItemName(m_itemName, error);
}

std::shared_ptr<KVSAuthSession> KVSKeychainStore::retrieveAuthSessionWithItemName(const QString &itemName,
                                                                                  tavi::Error *error)
{
    // On failure the helper has already written its own error.
    const auto data = m_keychainHelper->passwordDataForService(itemName, error);
    if (!data)
        return nullptr;
    tavi::Error archiveError;
    // The reader accepts only the recorded class name as the root class.
    const auto root = tavi::KeyedArchiveReader::fromArchivedData(*data, {recordedClassName}, &archiveError);
    // A reader error is passed on; with no reader and no error, the code falls through to
    // failedToConvertKeychainDataToAuthSession below.
    if (!root && !archiveError.isNull()) {
        if (error)
            *error = archiveError;
        return nullptr;
    }
    std::shared_ptr<KVSAuthSession> session;
    if (root) {
        // Recorded whenever the bytes open, even if decoding the session then fails.
        m_lastUsedKeyedUnarchiver = root;
        session = KVSAuthSession::decodeWithCoder(*root);
    }
    if (!session) {
        if (error)
            *error =
                KVSKeychainError::withItemName(KVSKeychainError::failedToConvertKeychainDataToAuthSession, itemName);
        return nullptr;
    }
    return session;
}

bool KVSKeychainStore::removeAuthSessionWithError(tavi::Error *error)
{
    return removeAuthSessionWithItemName(m_itemName, error);
}

bool KVSKeychainStore::removeAuthSessionWithItemName(const QString &itemName, tavi::Error *error)
{
    return m_keychainHelper->removePasswordForService(itemName, error);
}

bool KVSKeychainStore::saveWithKVSOAuth2FormatForAuthSession(const std::shared_ptr<KVSAuthSession> &session,
                                                             tavi::Error *error)
{
    // A null session or a failed conversion gives failedToCreateResponseStringFromAuthSession,
    // carrying the session even when it is null.
    const auto text =
        session ? KVSOAuth2Compatibility::persistenceResponseStringForAuthSession(*session) : std::nullopt;
    if (!text) {
        if (error)
            *error = KVSKeychainError::responseStringNotCreated(session);
        return false;
    }
    // Same choice as accessibility, made through the two setPassword overloads instead.
    if (m_keychainAttributes.contains(KVSKeychainAttribute::useFileBasedKeychain()))
        return m_keychainHelper->setPassword(*text, m_itemName, error);
    return m_keychainHelper->setPassword(*text, m_itemName, accessibleAfterFirstUnlockThisDeviceOnly, error);
}

std::shared_ptr<KVSAuthSession> KVSKeychainStore::retrieveAuthSessionInKVSOAuth2FormatWithTokenURL(
    const QUrl &tokenURL, const QString &redirectURI, const QString &clientID,
    const std::optional<QString> &clientSecret, tavi::Error *error)
{
    // Always reads under the store's own item name; there is no per-call name here.
    const auto text = m_keychainHelper->passwordForService(m_itemName, error);
    if (!text)
        return nullptr;
    return KVSOAuth2Compatibility::authSessionForPersistenceString(*text, tokenURL, redirectURI, clientID, clientSecret,
                                                                   error);
}

std::shared_ptr<KVSAuthSession> KVSKeychainStore::retrieveAuthSessionForGoogleInKVSOAuth2FormatWithClientID(
    const QString &clientID, const QString &clientSecret, tavi::Error *error)
{
    // The provider's token URL with the out-of-band redirect URI, so callers pass only the client
    // credentials.
    return retrieveAuthSessionInKVSOAuth2FormatWithTokenURL(KVSOAuth2Compatibility::googleTokenURL(),
                                                            outOfBandRedirectURI, clientID, clientSecret, error);
}
