#include "RiziriRuriDe/RRDAuthStateMigration.h"

#include "KVSOdavu/KVSAuthSession.h"
#include "KVSOdavu/KVSKeychainStore.h"

RRDAuthStateMigration::RRDAuthStateMigration(std::shared_ptr<KVSKeychainStore> keychainStore,
                                             std::shared_ptr<QSettings> settings)
    : m_keychainStore(std::move(keychainStore)), m_settings(settings ? std::move(settings) : std::make_shared<QSettings>())
{
}

RRDAuthStateMigration::RRDAuthStateMigration() : RRDAuthStateMigration(std::make_shared<KVSKeychainStore>(QStringLiteral("auth")))
{
}

void RRDAuthStateMigration::migrateIfNeededWithTokenURL(const QUrl &, const QString &, bool isFreshInstall)
{
    if (isFreshInstall) {
        m_settings->setValue(checkPerformedKey, true);
        return;
    }
    performDataProtectedMigrationIfNeeded();
}

void RRDAuthStateMigration::performDataProtectedMigrationIfNeeded()
{
    if (m_settings->value(checkPerformedKey).toBool())
        return;
    KVSKeychainStore legacy(m_keychainStore->itemName(),
                            KVSKeychainAttributeSet{KVSKeychainAttribute::useFileBasedKeychain()});
    if (const auto session = legacy.retrieveAuthSessionWithError(nullptr)) {
        m_keychainStore->saveAuthSession(session, nullptr);
        legacy.removeAuthSessionWithError(nullptr);
    }
    m_settings->setValue(checkPerformedKey, true);
}
