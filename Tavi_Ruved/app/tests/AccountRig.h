#pragma once

// The app's account side over loopback peers: the identity platform and its cloud
// functions played here, the document database at the address given (its emulator or
// the loopback fake).

#include "Tavi_Ruved/account/store/FirestoreValue.h"
#include "Tavi_Ruved/app/AccountServices.h"
#include "testing/CoroTest.h"
#include "testing/firestore/FirestoreEmulator.h"
#include "testing/identity/LoopbackCloudFunctions.h"
#include "testing/identity/LoopbackIdentityPlatform.h"

#include <QNetworkAccessManager>

#include <stdexcept>

namespace tavi::testing {

// The identity platform and its cloud functions, and where they and the document
// database are as the account side is given them.
struct LoopbackAccountPeers {
    static inline const QString kPassword = QStringLiteral("s3cret pass");

    AccountServices::Peers peers(const QUrl &firestoreUrl, const QString &project) const
    {
        return {{{platform.identityUrl(), {}},
                 {platform.secureTokenUrl(), {}},
                 {functions.url(), {}},
                 {QUrl(QStringLiteral("http://127.0.0.1:9/sign-in")), {}},
                 LoopbackIdentityPlatform::kApiKey},
                {firestoreUrl, {}},
                project};
    }

    static AccountServices::Options options()
    {
        AccountServices::Options options;
        options.auth.openBrowser = [](const QUrl &) { return false; };
        return options;
    }

    LoopbackIdentityPlatform platform;
    LoopbackCloudFunctions functions{platform};
};

// A user's account as a test handles it, over an account side made elsewhere: the user
// added at the identity platform, signed in as the sign-in page does, and their
// documents written and read as the backend does.
class AccountUsers {
public:
    AccountUsers(LoopbackIdentityPlatform &platform, AccountServices &services)
        : m_platform(platform),
          m_services(services)
    {
    }

    // A user of the identity platform whose user document holds `userFields`, as the
    // backend leaves it at sign-up. Returns the user's id.
    QString addUser(const QString &email, const FirestoreValue::Map &userFields)
    {
        const QString uid = m_platform.addUser(email, LoopbackAccountPeers::kPassword);
        writeDocument(QStringLiteral("users/") + uid, uid, userFields);
        return uid;
    }

    // Signs in with e-mail and password as the sign-in page does; throws when no
    // session comes of it.
    AuthSession signIn(const QString &email)
    {
        AuthManager &auth = m_services.auth();
        runTask(auth.signInWithPassword(email, LoopbackAccountPeers::kPassword));
        if (!auth.session())
            throw std::logic_error("the sign-in published no session");
        return *auth.session();
    }

    // Writes a whole document the way the backend or another client of the account does.
    void writeDocument(const QString &path, const QString &uid, const FirestoreValue::Map &fields)
    {
        runTask(m_services.firestore().send(path, std::nullopt, "PATCH", FirestoreEmulator::unsignedToken(uid),
                                            firestoreDocumentBody(fields)));
    }

    QJsonObject readDocument(const QString &path, const QString &uid)
    {
        return runTask(m_services.firestore().send(path, std::nullopt, "GET", FirestoreEmulator::unsignedToken(uid),
                                                   std::nullopt));
    }

private:
    LoopbackIdentityPlatform &m_platform;
    AccountServices &m_services;
};

// The account side alone, as the app puts it together.
struct LoopbackAccount : LoopbackAccountPeers {
    LoopbackAccount(const QUrl &firestoreUrl, const QString &project)
        : services(peers(firestoreUrl, project), &network, options())
    {
        runTask(auth.waitForStoredItems());
    }

    QString addUser(const QString &email, const FirestoreValue::Map &userFields)
    {
        return users.addUser(email, userFields);
    }
    AuthSession signIn(const QString &email) { return users.signIn(email); }
    void writeDocument(const QString &path, const QString &uid, const FirestoreValue::Map &fields)
    {
        users.writeDocument(path, uid, fields);
    }

    QNetworkAccessManager network;
    AccountServices services;
    AuthManager &auth = services.auth();
    FirestoreClient &firestore = services.firestore();
    AppDataStore &store = services.store();
    AccountUsers users{platform, services};
};

} // namespace tavi::testing
