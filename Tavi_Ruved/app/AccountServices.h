#pragma once

#include "Tavi_Ruved/account/AuthManager.h"
#include "Tavi_Ruved/account/CoordinatorGoogleSignOut.h"
#include "Tavi_Ruved/account/store/AppDataStore.h"
#include "Tavi_Ruved/account/store/FirestoreClient.h"
#include "Tavi_Ruved/app/CloudShortcutFetcher.h"
#include "Tavi_Ruved/app/StoreAccountPreparation.h"
#include "Tavi_Ruved/screens/AccountStoreHooks.h"

#include <QObject>

class QNetworkAccessManager;

namespace tavi {

// The account side of the app: who is signed in, the user's cloud documents and the
// store that mirrors them, wired so that a sign-in prepares the store and reads the
// user's shortcuts before the session is published, and a sign-out empties the store
// whether or not the main window is open.
class AccountServices : public QObject {
    Q_OBJECT
public:
    // Where the identity platform and the document database are.
    struct Peers {
        AuthManager::Endpoints identity;
        config::UrlSetting firestoreUrl;
        QString firestoreProject;

        static Peers fromConfig();
    };

    struct Options {
        AuthManager::Options auth;
        FirestoreClient::Options firestore;
        AppDataStore::Options store;
    };

    // The network manager is not owned and must outlive this object.
    AccountServices(Peers peers, QNetworkAccessManager *network, Options options = {}, QObject *parent = nullptr);
    ~AccountServices() override;

    AuthManager &auth() { return m_auth; }
    FirestoreClient &firestore() { return m_firestore; }
    AppDataStore &store() { return m_store; }

    // What the main window's shell asks of the store.
    screens::AccountStoreHooks storeHooks();

private:
    void onSessionChanged();

    FirestoreClient m_firestore;
    AuthManager m_auth;
    AppDataStore m_store;
    StoreAccountPreparation m_preparation{m_store};
    CloudShortcutFetcher m_shortcutFetcher{m_firestore};
    // Signing out of the account also forgets the Google sign-in.
    CoordinatorGoogleSignOut m_googleSignOut;
    bool m_signedIn = false;
};

} // namespace tavi
