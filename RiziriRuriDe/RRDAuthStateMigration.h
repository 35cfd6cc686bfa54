#pragma once

#include <QSettings>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

class KVSKeychainStore;

// Moves a session once from the legacy keychain item into the current one.
class RRDAuthStateMigration {
public:
    static inline const QString checkPerformedKey = QStringLiteral("RRD_DataProtectedMigrationCheckPerformed");

    // `settings` holds the one-time flag; the app's settings when null.
    explicit RRDAuthStateMigration(std::shared_ptr<KVSKeychainStore> keychainStore,
                                   std::shared_ptr<QSettings> settings = {});
    RRDAuthStateMigration();
    virtual ~RRDAuthStateMigration() = default;

    const std::shared_ptr<KVSKeychainStore> &keychainStore() const { return m_keychainStore; }
    virtual void migrateIfNeededWithTokenURL(const QUrl &tokenURL, const QString &callbackPath, bool isFreshInstall);
    void performDataProtectedMigrationIfNeeded();

    // The same in parts, for a caller that keeps the keychain off its own thread: the
    // flag is read and written where the settings live, the move runs anywhere.
    bool isMigrationNeeded(bool isFreshInstall);
    void markMigrationPerformed();
    // Moves the legacy item of the store's name into the store. True when nothing is
    // left to move.
    static bool moveLegacySession(const std::shared_ptr<KVSKeychainStore> &keychainStore);

protected:
    std::shared_ptr<KVSKeychainStore> m_keychainStore;
    std::shared_ptr<QSettings> m_settings;
};

// Records the call instead of migrating.
class RRDFakeAuthStateMigration : public RRDAuthStateMigration {
public:
    using RRDAuthStateMigration::RRDAuthStateMigration;
    std::function<void(const QUrl &, const QString &, bool)> migrationInvokedCallback;
    void migrateIfNeededWithTokenURL(const QUrl &tokenURL, const QString &callbackPath, bool isFreshInstall) override
    {
        if (migrationInvokedCallback)
            migrationInvokedCallback(tokenURL, callbackPath, isFreshInstall);
    }
};
