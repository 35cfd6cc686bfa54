/*
 * Declares the keychain-backed session store: an item name, an attribute set and a helper that
 * does the keychain calls. The overloads that take no item name use the stored one, and the two
 * string-format calls always do. The attribute set decides whether writes carry the accessibility
 * value; it is kept apart from the helper's, so changing it later does not change the helper. The
 * last writer and reader are kept for inspection.
 */
#pragma once

#include "KVSOdavu/KVSAuthSessionStore.h"
#include "KVSOdavu/KVSKeychainHelper.h"
#include "Odavu/KeyedArchiveReader.h"
#include "Odavu/KeyedArchiveWriter.h"

#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

// Keeps one session per item name in the keychain, as a keyed archive (or as the
// older persistence string). Synchronous, on the caller's thread.
class KVSKeychainStore : public KVSAuthSessionStore {
public:
    // The class name the archive records the session under.
    static inline const QString recordedClassName = QStringLiteral("KVSOdavuFetcherAuthorization");
    // Accessibility value passed on writes unless the attributes hold the shared file-based
    // attribute.
    static inline const QString accessibleAfterFirstUnlockThisDeviceOnly = QStringLiteral("akpu");
    // Redirect URI the provider retrieval passes to the string-format conversion.
    static inline const QString outOfBandRedirectURI = QStringLiteral("urn:ietf:wg:oauth:2.0:oob");

    explicit KVSKeychainStore(QString itemName);
    KVSKeychainStore(QString itemName, KVSKeychainAttributeSet keychainAttributes);
    // The helper must be non-null; its attributes become the store's starting set.
    KVSKeychainStore(QString itemName, std::shared_ptr<KVSKeychainHelper> keychainHelper);
    KVSKeychainStore(QString itemName, KVSKeychainAttributeSet keychainAttributes,
                     std::shared_ptr<KVSKeychainHelper> keychainHelper);

    const std::shared_ptr<KVSKeychainHelper> &keychainHelper() const { return m_keychainHelper; }
    const QString &itemName() const { return m_itemName; }
    // Affects later calls that rely on the stored name; calls with an explicit name ignore it.
    void setItemName(const QString &name) { m_itemName = name; }
    const KVSKeychainAttributeSet &keychainAttributes() const { return m_keychainAttributes; }
    // Changes only the accessibility choice; the helper keeps the attributes it was built with.
    void setKeychainAttributes(const KVSKeychainAttributeSet &attributes) { m_keychainAttributes = attributes; }
    // What the most recent archive-format save wrote with, and what the most recent
    // archive-format retrieval that could open its bytes read with.
    const std::optional<tavi::KeyedArchiveWriter> &lastUsedKeyedArchiver() const { return m_lastUsedKeyedArchiver; }
    const std::optional<tavi::KeyedArchiveReader> &lastUsedKeyedUnarchiver() const { return m_lastUsedKeyedUnarchiver; }

    bool saveAuthSession(const std::shared_ptr<KVSAuthSession> &session, tavi::Error *error) override;
    // Writes under the given name without changing the stored one.
    bool saveAuthSession(const std::shared_ptr<KVSAuthSession> &session, const QString &itemName, tavi::Error *error);
    std::shared_ptr<KVSAuthSession> retrieveAuthSessionWithError(tavi::Error *error) override;
    std::shared_ptr<KVSAuthSession> retrieveAuthSessionWithItemName(const QString &itemName, tavi::Error *error);
    bool removeAuthSessionWithError(tavi::Error *error) override;
    bool removeAuthSessionWithItemName(const QString &itemName, tavi::Error *error);

    // Writes the older persistence string under the stored item name.
    bool saveWithKVSOAuth2FormatForAuthSession(const std::shared_ptr<KVSAuthSession> &session, tavi::Error *error);
    std::shared_ptr<KVSAuthSession>
    retrieveAuthSessionInKVSOAuth2FormatWithTokenURL(const QUrl &tokenURL, const QString &redirectURI,
                                                     const QString &clientID,
                                                     const std::optional<QString> &clientSecret, tavi::Error *error);
    std::shared_ptr<KVSAuthSession>
    retrieveAuthSessionForGoogleInKVSOAuth2FormatWithClientID(const QString &clientID, const QString &clientSecret,
                                                              tavi::Error *error);

private:
    std::optional<QString> accessibility() const;

    // Shared, so callers may keep using the helper the store was given.
    std::shared_ptr<KVSKeychainHelper> m_keychainHelper;
    std::optional<tavi::KeyedArchiveWriter> m_lastUsedKeyedArchiver;
    std::optional<tavi::KeyedArchiveReader> m_lastUsedKeyedUnarchiver;
    QString m_itemName;
    KVSKeychainAttributeSet m_keychainAttributes;
};

namespace KVSOdavu {
using KeychainStore = KVSKeychainStore;
}
