/*
 * Shared scaffolding for the account tests. It has fakes that record every call an AuthManager
 * makes to its account preparation, shortcut fetcher, shortcuts target and Google sign-out.
 * Helpers read, clear and settle the keychain items and sign-out settings. AuthFixture builds
 * managers against loopback identity and cloud-function servers. makeManager reads the fixture's
 * option fields only when it builds a manager, so a test changes them and then calls makeManager
 * again. The clock is shared through a pointer, so advance() moves time for managers already
 * built.
 */
#pragma once

#include "Tavi_Ruved/account/AccountPreparation.h"
#include "Tavi_Ruved/account/AuthManager.h"
#include "Tavi_Ruved/account/GoogleSignOut.h"
#include "Tavi_Ruved/account/RemoteShortcutsTarget.h"
#include "Tavi_Ruved/account/ShortcutSettingsFetcher.h"
#include "platform/core/Keychain.h"
#include "platform/core/SettingsStore.h"
#include "testing/CoroTest.h"
#include "testing/Wait.h"
#include "testing/identity/LoopbackCloudFunctions.h"
#include "testing/identity/LoopbackIdentityPlatform.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QNetworkAccessManager>
#include <QTest>

#include <functional>
#include <memory>
#include <stdexcept>

namespace tavi::testing {

class FakeAccountPreparation : public AccountPreparation {
public:
    // Each call is recorded before the failure check, so failed attempts are counted too. When
    // failure is set, the coroutine throws a runtime_error whose text errorText reports.
    QCoro::Task<> prepareAccount(QString uid, QString idToken) override
    {
        calls.append({uid, idToken});
        if (failure)
            throw std::runtime_error(failure->toStdString());
        co_return;
    }
    QList<std::pair<QString, QString>> calls;
    std::optional<QString> failure;
};

class FakeShortcutsTarget : public RemoteShortcutsTarget {
public:
    qint64 shortcutRevision() const override { return revision; }
    void applyRemoteShortcuts(std::optional<QString> global, std::optional<QString> instruction) override
    {
        applied.append({global, instruction});
    }
    qint64 revision = 0;
    QList<std::pair<std::optional<QString>, std::optional<QString>>> applied;
};

class FakeShortcutFetcher : public ShortcutSettingsFetcher {
public:
    QCoro::Task<FirestoreShortcutSettings::ShortcutSettings> fetchShortcutSettings(QString uid,
                                                                                   QString idToken) override
    {
        // whileFetching runs after the call is recorded but before the result or failure, so a
        // test can act while a fetch is under way.
        calls.append({uid, idToken});
        if (whileFetching)
            whileFetching();
        if (failure)
            throw std::runtime_error(failure->toStdString());
        const FirestoreShortcutSettings::ShortcutSettings result = settings;
        co_return result;
    }
    FirestoreShortcutSettings::ShortcutSettings settings{QStringLiteral("49:768"), QStringLiteral("49:2048")};
    QList<std::pair<QString, QString>> calls;
    std::optional<QString> failure;
    std::function<void()> whileFetching;
};

class CountingGoogleSignOut : public GoogleSignOut {
public:
    void signOut() override { ++count; }
    int count = 0;
};

// Waits until every keychain call made so far has run (the keychain runs them in order).
inline void settleKeychain()
{
    // The value read is thrown away. Only its completion matters, as it is queued after every
    // earlier call.
    runTask(keychainRead(QStringLiteral("settle")));
}

inline std::optional<QString> storedItem(const QString &key)
{
    // Settling first means writes still queued are seen by this read.
    settleKeychain();
    return runTask(keychainRead(key));
}

// One value of the stored session item ("refreshToken", "uid" or "email"); nothing
// when no session is stored.
inline std::optional<QString> storedSessionField(const QString &field)
{
    const std::optional<QString> text = storedItem(AuthManager::sessionAccount);
    if (!text)
        return std::nullopt;
    // A stored item that is not a JSON object, or one that lacks the field, yields an empty
    // string, not nothing.
    return QJsonDocument::fromJson(text->toUtf8()).object().value(field).toString();
}

inline void clearSignOutMark()
{
    SettingsStore settings;
    settings.remove(AuthManager::signedOutSetting);
    settings.remove(AuthManager::signOutSerialSetting);
    // Both sign-out keys are removed and synced before any manager is built from these settings.
    settings.sync();
}

inline void clearStoredItems()
{
    // Deletes all six stored items and then the sign-out marks, so each test starts with no
    // remembered account.
    for (const QString &key :
         {AuthManager::sessionAccount, AuthManager::refreshTokenAccount, AuthManager::emailAccount,
          AuthManager::uidAccount, AuthManager::appleStateAccount, AuthManager::appleVerifierAccount})
        runTask(keychainDelete(key));
    clearSignOutMark();
}

// Text of what a task threw, or "no error".
template<typename T>
QString errorText(QCoro::Task<T> task)
{
    // Only exceptions derived from std::exception become text; any other throw escapes the helper.
    try {
        runTask(std::move(task));
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    }
    return QStringLiteral("no error");
}

// A manager on its own loopback identity platform and cloud functions, with the
// neighbours a sign-in completes through faked, and a clock the test moves.
struct AuthFixture {
    AuthFixture() { auth = makeManager(); }

    std::unique_ptr<AuthManager> makeManager()
    {
        AuthManager::Endpoints endpoints{{platform.identityUrl(), {}},
                                         {platform.secureTokenUrl(), {}},
                                         {functions.url(), {}},
                                         {QUrl(QStringLiteral("http://127.0.0.1:9/mac-auth")), {}},
                                         LoopbackIdentityPlatform::kApiKey};
        AuthManager::Options options;
        options.settingsPath = settingsPath;
        options.signOutRetryInterval = signOutRetryInterval;
        // The lambda copies the shared_ptr, so the manager keeps the clock alive and sees every
        // advance().
        options.now = [clock = clock] { return *clock; };
        options.requestDeadline = requestDeadline;
        // Every URL is recorded in opened, and browserOpens decides what the manager is told. The
        // lambda captures this, so the manager must not outlive the fixture.
        options.openBrowser = [this](const QUrl &url) {
            opened.append(url);
            return browserOpens;
        };
        auto manager = std::make_unique<AuthManager>(endpoints, &network, options);
        manager->setAccountPreparation(&preparation);
        manager->setShortcutSettingsFetcher(&fetcher);
        manager->setShortcutsTarget(&target);
        manager->setGoogleSignOut(&google);
        // Blocks until the manager has loaded its stored items, so the caller never sees a
        // half-loaded manager.
        runTask(manager->waitForStoredItems());
        return manager;
    }

    // After restoreSession() with nothing to restore: lets its keychain read and the
    // rest of the restore run out.
    void settleRestore()
    {
        // waitUntil returns false when the condition never holds; that is turned into an exception
        // so the test fails loudly.
        if (!waitUntil([this] { return auth->storedItemsLoaded(); }))
            throw std::runtime_error("the stored items were never read");
        settleKeychain();
        QCoreApplication::processEvents();
    }

    // The next launch: true when its restore signs nobody in and asks the token service
    // for nothing.
    bool relaunchRestoresNobody()
    {
        auth = makeManager();
        auth->restoreSession();
        settleRestore();
        // A request count of zero proves the restore never tried to refresh a token.
        return !auth->isSignedIn() && platform.secureToken().requestCount() == 0;
    }

    // Only the fixture's clock moves. For example, advance(3540s) puts every manager 59 minutes
    // later.
    void advance(std::chrono::seconds by) { *clock = clock->addSecs(by.count()); }

    // A user of the loopback platform, signed in with e-mail and password.
    AuthSession signIn(const QString &email = QStringLiteral("ada@example.com"),
                       const QString &password = QStringLiteral("s3cret pass"))
    {
        // The user is added on every call, then signed in; a sign-in that publishes no session
        // throws instead of returning.
        platform.addUser(email, password);
        runTask(auth->signInWithPassword(email, password));
        if (!auth->session())
            throw std::logic_error("the sign-in published no session");
        return *auth->session();
    }

    // The app's settings file when empty.
    QString settingsPath;
    std::chrono::milliseconds signOutRetryInterval = AuthManager::kSignOutRetryInterval;
    LoopbackIdentityPlatform platform;
    LoopbackCloudFunctions functions{platform};
    QNetworkAccessManager network;
    // Starts at the real UTC time and afterwards moves only through advance().
    std::shared_ptr<QDateTime> clock = std::make_shared<QDateTime>(QDateTime::currentDateTimeUtc());
    QList<QUrl> opened;
    bool browserOpens = true;
    // For a manager made afterwards.
    std::chrono::milliseconds requestDeadline = http::kRequestDeadline;
    FakeAccountPreparation preparation;
    FakeShortcutFetcher fetcher;
    FakeShortcutsTarget target;
    CountingGoogleSignOut google;
    // Declared last so it is destroyed first, before the fakes and the network manager it points
    // at.
    std::unique_ptr<AuthManager> auth;
};

} // namespace tavi::testing
