#pragma once

// The app's account side over loopback peers: the identity platform and its cloud
// functions played here, the document database at the address given (its emulator or
// the loopback fake). It fits the dictation tests' X11Engine as its account.

#include "Tavi_Ruved/account/store/FirestoreValue.h"
#include "Tavi_Ruved/app/AccountServices.h"
#include "Tavi_Ruved/app/ControllerShortcutsTarget.h"
#include "testing/CoroTest.h"
#include "testing/firestore/FirestoreEmulator.h"
#include "testing/identity/LoopbackCloudFunctions.h"
#include "testing/identity/LoopbackIdentityPlatform.h"

#include <QNetworkAccessManager>

#include <memory>
#include <stdexcept>

namespace tavi::testing {

struct LoopbackAccount {
    static inline const QString kPassword = QStringLiteral("s3cret pass");

    LoopbackAccount(const QUrl &firestoreUrl, const QString &project)
        : services({{{platform.identityUrl(), {}},
                     {platform.secureTokenUrl(), {}},
                     {functions.url(), {}},
                     {QUrl(QStringLiteral("http://127.0.0.1:9/sign-in")), {}},
                     LoopbackIdentityPlatform::kApiKey},
                    {firestoreUrl, {}},
                    project},
                   &network, options())
    {
        runTask(auth.waitForStoredItems());
    }

    // Once the controller runs: the cloud shortcuts of a sign-in reach it from now on.
    void attach(AppController &controller)
    {
        shortcutsTarget = std::make_unique<ControllerShortcutsTarget>(controller, auth);
    }

    // A user of the identity platform whose user document holds `userFields`, as the
    // backend leaves it at sign-up. Returns the user's id.
    QString addUser(const QString &email, const FirestoreValue::Map &userFields)
    {
        const QString uid = platform.addUser(email, kPassword);
        writeDocument(QStringLiteral("users/") + uid, uid, userFields);
        return uid;
    }

    // Signs in with e-mail and password as the sign-in page does; throws when no
    // session comes of it.
    AuthSession signIn(const QString &email)
    {
        runTask(auth.signInWithPassword(email, kPassword));
        if (!auth.session())
            throw std::logic_error("the sign-in published no session");
        return *auth.session();
    }

    // Writes a whole document the way the backend or another client of the account does.
    void writeDocument(const QString &path, const QString &uid, const FirestoreValue::Map &fields)
    {
        runTask(firestore.send(path, std::nullopt, "PATCH", FirestoreEmulator::unsignedToken(uid),
                               firestoreDocumentBody(fields)));
    }

    QJsonObject readDocument(const QString &path, const QString &uid)
    {
        return runTask(firestore.send(path, std::nullopt, "GET", FirestoreEmulator::unsignedToken(uid), std::nullopt));
    }

    static AccountServices::Options options()
    {
        AccountServices::Options options;
        options.auth.openBrowser = [](const QUrl &) { return false; };
        return options;
    }

    LoopbackIdentityPlatform platform;
    LoopbackCloudFunctions functions{platform};
    QNetworkAccessManager network;
    AccountServices services;
    AuthManager &auth = services.auth();
    FirestoreClient &firestore = services.firestore();
    AppDataStore &store = services.store();
    std::unique_ptr<ControllerShortcutsTarget> shortcutsTarget;
};

} // namespace tavi::testing
