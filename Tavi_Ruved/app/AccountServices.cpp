/*
 * Builds the account side from its peers and hands the sign-in manager three helpers it holds by
 * pointer: the store's preparation, the shortcut fetcher and the Google sign-out. The destructor
 * takes those pointers back before the members go. Session changes are watched so that only the
 * end of a signed-in session resets the store.
 */
#include "Tavi_Ruved/app/AccountServices.h"

namespace tavi {

AccountServices::Peers AccountServices::Peers::fromConfig()
{
    return {AuthManager::Endpoints::fromConfig(), config::url(config::Setting::FirestoreUrl),
            config::value(config::Setting::FirestoreProject)};
}

// Members initialise in declaration order (Firestore client, manager, store), so the store is
// given the addresses of two objects already built.
AccountServices::AccountServices(Peers peers, QNetworkAccessManager *network, Options options, QObject *parent)
    : QObject(parent),
      m_firestore(std::move(peers.firestoreUrl), std::move(peers.firestoreProject), network,
                  std::move(options.firestore)),
      m_auth(std::move(peers.identity), network, std::move(options.auth)),
      m_store(&m_firestore, &m_auth, std::move(options.store))
{
    m_auth.setAccountPreparation(&m_preparation);
    m_auth.setShortcutSettingsFetcher(&m_shortcutFetcher);
    m_auth.setGoogleSignOut(&m_googleSignOut);
    // Seeded from the manager, so a session already signed in at construction resets the store
    // when it ends.
    m_signedIn = m_auth.isSignedIn();
    connect(&m_auth, &engine::AuthManagerInterface::sessionChanged, this, &AccountServices::onSessionChanged);
}

AccountServices::~AccountServices()
{
    // The neighbours go before the manager; nothing may reach them after this.
    m_auth.setGoogleSignOut(nullptr);
    m_auth.setShortcutSettingsFetcher(nullptr);
    m_auth.setAccountPreparation(nullptr);
}

screens::AccountStoreHooks AccountServices::storeHooks()
{
    // The first hook prepares the store for the current user and the second empties it; both
    // capture this, so they must not outlive this object.
    return {[this] { m_store.prepareForCurrentUser(); }, [this] { m_store.reset(); }};
}

void AccountServices::onSessionChanged()
{
    // Token refreshes change the session too; only the end of a signed-in one counts.
    const bool signedIn = m_auth.isSignedIn();
    const bool signedOut = m_signedIn && !signedIn;
    m_signedIn = signedIn;
    if (signedOut)
        m_store.reset();
}

} // namespace tavi

#include "moc_AccountServices.cpp"
