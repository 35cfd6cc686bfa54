#include "RiziriRuriDe/RRDAuthStateMigration.h"

#include "KVSOdavu/KVSAuthSession.h"
#include "KVSOdavu/KVSKeychainError.h"
#include "KVSOdavu/KVSKeychainStore.h"

RRDAuthStateMigration::RRDAuthStateMigration(std::shared_ptr<KVSKeychainStore> keychainStore,
                                             std::shared_ptr<QSettings> settings)
    : m_keychainStore(std::move(keychainStore)),
      m_settings(settings ? std::move(settings) : std::make_shared<QSettings>())
{
}

RRDAuthStateMigration::RRDAuthStateMigration()
    : RRDAuthStateMigration(std::make_shared<KVSKeychainStore>(QStringLiteral("auth")))
{
}

void RRDAuthStateMigration::migrateIfNeededWithTokenURL(const QUrl &, const QString &, bool isFreshInstall)
{
    if (isMigrationNeeded(isFreshInstall) && moveLegacySession(m_keychainStore))
        markMigrationPerformed();
}

void RRDAuthStateMigration::performDataProtectedMigrationIfNeeded()
{
    if (isMigrationNeeded(false) && moveLegacySession(m_keychainStore))
        markMigrationPerformed();
}

bool RRDAuthStateMigration::isMigrationNeeded(bool isFreshInstall)
{
    if (isFreshInstall) {
        // Nothing can be left from before: there is no "before".
        markMigrationPerformed();
        return false;
    }
    return !m_settings->value(checkPerformedKey).toBool();
}

void RRDAuthStateMigration::markMigrationPerformed()
{
    m_settings->setValue(checkPerformedKey, true);
    m_settings->sync();
}

bool RRDAuthStateMigration::moveLegacySession(const std::shared_ptr<KVSKeychainStore> &keychainStore)
{
    KVSKeychainStore legacy(keychainStore->itemName(),
                            KVSKeychainAttributeSet{KVSKeychainAttribute::useFileBasedKeychain()});
    tavi::Error error;
    const auto session = legacy.retrieveAuthSessionWithError(&error);
    if (!session) {
        // A keyring that could not be read (locked, say) may still hold the item: the
        // move is tried again. An item that is absent, or whose bytes make no session,
        // leaves nothing to move.
        return error.domain != KVSKeychainError::domain || error.code != KVSKeychainError::unhandled;
    }
    // The old item goes only once the new one holds the session; otherwise both stay
    // and the move is tried again at the next start.
    if (!keychainStore->saveAuthSession(session, nullptr))
        return false;
    legacy.removeAuthSessionWithError(nullptr);
    return true;
}
