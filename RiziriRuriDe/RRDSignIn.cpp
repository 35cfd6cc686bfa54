/*
 * Implements the sign-in coordinator: a process-wide shared instance, the stored session loaded
 * off the window thread, and the sign-in, scope, restore, sign-out and revoke paths. The keychain
 * work here is queued on RRDKeychainLane, so it runs in the order it was queued.
 * m_storedGeneration lets a slow first read give way to a save or sign-out made meanwhile. Callers
 * that need the stored session wait through afterStoredSessionLoaded. A request is abandoned by
 * clearing m_currentOptions, dropping its authorization flow and pending save, and completing it
 * with a cancel error.
 */
#include "RiziriRuriDe/RRDSignIn.h"

#include "KVSOdavu/KVSAuthSession.h"
#include "KVSSessionFetcher/KVSSessionFetcher.h"
#include "Odavu/ODRExternalUserAgentMac.h"
#include "RiziriRuriDe/RRDBundleInfo.h"
#include "RiziriRuriDe/RRDKeychainLane.h"
#include "RiziriRuriDe/RRDSignInInternal.h"
#include "RiziriRuriDe/RRDSignInPreferences.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include <atomic>
#include <mutex>

Q_LOGGING_CATEGORY(lcSignIn, "tavi.riziriruride")

using namespace tavi::signin::detail;

namespace {

// Percent-encodes every character outside the unreserved set, so '&', '=' or '+' in a value cannot
// split or change the query.
QString encodedQueryValue(const QString &value)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

// Yields null when no session is retrieved, so a failed read looks the same as no stored sign-in.
std::shared_ptr<ODRAuthState> readStoredState(const std::shared_ptr<KVSKeychainStore> &store)
{
    const auto session = store->retrieveAuthSessionWithError(nullptr);
    return session ? session->authState() : nullptr;
}

// Set once the shared instance exists and cleared by its destructor, so sharedInstanceIfMade never
// creates one.
std::atomic<RRDSignIn *> g_sharedInstance{nullptr};

} // namespace

RRDSignIn &RRDSignIn::sharedInstance()
{
    static std::once_flag once;
    static std::unique_ptr<RRDSignIn> instance;
    // call_once makes creation happen once across threads, and the global pointer is published
    // only after the instance is fully built.
    std::call_once(once, [] {
        auto store = std::make_shared<KVSKeychainStore>(keychainItemName);
        auto migration = std::make_shared<RRDAuthStateMigration>(store);
        instance = std::make_unique<RRDSignIn>(store, migration);
        g_sharedInstance = instance.get();
    });
    return *instance;
}

RRDSignIn *RRDSignIn::sharedInstanceIfMade()
{
    return g_sharedInstance.load();
}

void RRDSignIn::removeStoredSession()
{
    // Uses a new store for the item name instead of the shared instance, so it works whether or
    // not that instance was made; on the lane it runs after earlier keychain jobs.
    RRDKeychainLane::run([] { KVSKeychainStore(keychainItemName).removeAuthSessionWithError(nullptr); });
}

RRDSignIn::RRDSignIn(std::shared_ptr<KVSKeychainStore> keychainStore, std::shared_ptr<RRDAuthStateMigration> migration,
                     std::shared_ptr<QSettings> settings)
    : m_odavuConfiguration(
          endpoint(RRDSignInPreferences::googleAuthorizationServer(), QStringLiteral("/o/oauth2/v2/auth")),
          endpoint(RRDSignInPreferences::googleTokenServer(), QStringLiteral("/token"))),
      m_keychainStore(std::move(keychainStore)),
      m_settings(settings ? std::move(settings) : std::make_shared<QSettings>()),
      m_userAgentFactory([](QWidget *window) { return std::make_shared<ODRExternalUserAgentMac>(window); })
{
    m_configuration = configurationFromBundle();
    const bool freshInstall = isFreshInstall();
    const auto store = m_keychainStore;
    // Captured before the read is queued; if anything bumps m_storedGeneration before the result
    // arrives, the result is not kept.
    const quint64 generation = m_storedGeneration;
    // The keyring may take its time: the clearing, the move and the first read happen
    // off the window thread, and the synchronous questions are answered from this.
    // The settings stay on this thread.
    const bool migrate = migration && migration->isMigrationNeeded(freshInstall);
    struct Loaded {
        std::shared_ptr<ODRAuthState> state;
        bool migrated = false;
    };
    // Clearing, migration and the first read run in that order as one lane job; the second lambda
    // receives their result.
    onKeychainLane<Loaded>(
        m_alive,
        [store, freshInstall, migrate] {
            // On a fresh install a leftover item is removed before anything reads it.
            if (freshInstall)
                store->removeAuthSessionWithError(nullptr);
            Loaded loaded;
            // Counts as migrated only when migration was needed and the move succeeded; the mark
            // is written by the second lambda.
            loaded.migrated = migrate && RRDAuthStateMigration::moveLegacySession(store);
            loaded.state = readStoredState(store);
            return loaded;
        },
        [this, generation, migration](Loaded loaded) {
            if (loaded.migrated)
                migration->markMigrationPerformed();
            // A save or sign-out made meanwhile knows better than this read.
            if (generation == m_storedGeneration)
                m_storedState = std::move(loaded.state);
            // Marked loaded even when the read was discarded, since the newer state is already in
            // m_storedState.
            m_storedSessionLoaded = true;
            // Taken out before the calls, so the waiting list is empty and not being iterated
            // while the callbacks run.
            const auto waiting = std::exchange(m_afterLoad, {});
            for (const auto &fn : waiting)
                fn();
        });
}

RRDSignIn::~RRDSignIn()
{
    RRDSignIn *self = this;
    // Clears the global only if it still points here, so destroying some other coordinator leaves
    // the shared pointer intact.
    g_sharedInstance.compare_exchange_strong(self, nullptr);
}

void RRDSignIn::afterStoredSessionLoaded(std::function<void()> fn)
{
    // Before the first read finishes, fn is queued; after that it runs at once, on the calling
    // thread.
    if (m_storedSessionLoaded)
        fn();
    else
        m_afterLoad.append(std::move(fn));
}

RRDConfigurationPtr RRDSignIn::configurationFromBundle()
{
    const auto clientID = RRDBundleInfo::stringValue(RRDBundleInfo::clientIDKey);
    // Without a client ID there is no configuration, and sign-in options are then built with null.
    if (!clientID)
        return nullptr;
    return RRDConfiguration::create(*clientID, RRDBundleInfo::stringValue(RRDBundleInfo::serverClientIDKey),
                                    RRDBundleInfo::stringValue(RRDBundleInfo::hostedDomainKey),
                                    RRDBundleInfo::stringValue(RRDBundleInfo::openIDRealmKey));
}

tavi::Error RRDSignIn::errorWithString(const std::optional<QString> &text, qint64 code)
{
    return tavi::Error(errorDomain, code,
                       {{tavi::Error::localizedDescriptionKey, text.value_or(QStringLiteral("Unknown error"))}});
}

bool RRDSignIn::isFreshInstall()
{
    // Only the first call on a settings store returns true, because it records the flag; later
    // calls, even in the same run, return false.
    if (m_settings->value(appHasRunBeforeKey).toBool())
        return false;
    m_settings->setValue(appHasRunBeforeKey, true);
    return true;
}

void RRDSignIn::removeAllKeychainEntries()
{
    // Bumping the generation makes a first read still in flight drop its result instead of
    // bringing back the removed state.
    ++m_storedGeneration;
    m_storedState.reset();
    const auto store = m_keychainStore;
    // Queued behind earlier keychain jobs, so a save already queued is carried out and then
    // removed.
    RRDKeychainLane::run([store] { store->removeAuthSessionWithError(nullptr); });
}

// Public roads.

void RRDSignIn::signInWithPresentingWindow(QWidget *presentingWindow, SignInCompletion completion)
{
    signInWithPresentingWindow(presentingWindow, std::nullopt, std::move(completion));
}

void RRDSignIn::signInWithPresentingWindow(QWidget *presentingWindow, std::optional<QString> hint,
                                           SignInCompletion completion)
{
    signInWithOptions(RRDSignInInternalOptions::defaultOptions(m_configuration, presentingWindow, std::move(hint),
                                                               false, std::move(completion)));
}

void RRDSignIn::signInWithPresentingWindow(QWidget *presentingWindow, std::optional<QString> hint,
                                           const QStringList &additionalScopes, std::optional<QString> nonce,
                                           SignInCompletion completion)
{
    signInWithOptions(RRDSignInInternalOptions::defaultOptions(m_configuration, presentingWindow, std::move(hint),
                                                               false, additionalScopes, std::move(nonce),
                                                               std::move(completion)));
}

void RRDSignIn::addScopes(const QStringList &scopes, QWidget *presentingWindow, SignInCompletion completion)
{
    // Granted scopes come from the current user; with no user the granted list is empty and every
    // requested scope is asked for.
    const auto user = m_currentUser;
    auto options = RRDSignInInternalOptions::defaultOptions(
        user ? user->configuration() : nullptr, presentingWindow,
        user && user->profile() ? user->profile()->email() : std::nullopt, true, completion);
    const QStringList granted = user ? user->grantedScopes().value_or(QStringList()) : QStringList();
    bool allGranted = true;
    // Example: granted {email, profile, drive} and scopes {drive} leave allGranted true, so the
    // call reports kScopesAlreadyGranted and starts no flow; an empty scopes list also ends here.
    for (const QString &scope : scopes)
        allGranted = allGranted && granted.contains(scope);
    if (allGranted) {
        if (completion)
            dispatchToMain([completion] { completion(nullptr, tavi::Error(errorDomain, kScopesAlreadyGranted)); });
        return;
    }
    // The request asks for the union, granted scopes first and then new ones in the given order,
    // so consent covers everything already held.
    QStringList all = granted;
    for (const QString &scope : scopes) {
        if (!all.contains(scope))
            all.append(scope);
    }
    options->scopes = all;
    signInWithOptions(options);
}

void RRDGoogleUser::addScopes(const QStringList &scopes, QWidget *presentingWindow, AddScopesCompletion completion)
{
    RRDSignIn &signIn = RRDSignIn::sharedInstance();
    // Only the coordinator's current user object may ask; any other instance, even for the same
    // account, gets kMismatchWithCurrentUser.
    if (signIn.currentUser().get() == this) {
        signIn.addScopes(scopes, presentingWindow, std::move(completion));
        return;
    }
    if (completion)
        dispatchToMain([completion] {
            completion(nullptr, tavi::Error(RRDSignIn::errorDomain, RRDSignIn::kMismatchWithCurrentUser));
        });
}

void RRDSignIn::restorePreviousSignInWithCompletion(UserCompletion completion)
{
    signInWithOptions(RRDSignInInternalOptions::silentOptionsWithCompletion(
        [completion](std::shared_ptr<RRDSignInResult> result, std::optional<tavi::Error> error) {
            if (completion)
                completion(result ? result->user() : nullptr, std::move(error));
        }));
}

bool RRDSignIn::restorePreviousSignInNoRefresh()
{
    // Builds a user from m_storedState as it stands, which may still be empty if the first read
    // has not finished; the profile is set only when the last token response carries an ID token.
    if (m_currentUser)
        return true;
    const auto state = m_storedState;
    if (!state)
        return false;
    const auto token = state->lastTokenResponse();
    const auto idToken = token ? token->idToken() : std::nullopt;
    m_currentUser = RRDGoogleUser::create(state, idToken ? profileDataWithIDToken(*idToken) : nullptr);
    return true;
}

bool RRDSignIn::hasPreviousSignIn()
{
    // A current user counts only if its state is authorized; otherwise the stored state decides,
    // which may not have loaded yet.
    if (m_currentUser && m_currentUser->authState()->isAuthorized())
        return true;
    const auto state = m_storedState;
    return state && state->isAuthorized();
}

void RRDSignIn::signOut()
{
    // A sign-in under way would otherwise keep what it gets after the sign-out.
    abandonCurrentRequest(false);
    m_currentUser.reset();
    removeAllKeychainEntries();
}

void RRDSignIn::cancelSignIn()
{
    // Cancel, unlike sign-out, rolls back a save the abandoned request already made.
    abandonCurrentRequest(true);
}

void RRDSignIn::abandonCurrentRequest(bool undoSave)
{
    // Cleared first, so the completion below and any later step see no current request.
    const auto options = std::exchange(m_currentOptions, nullptr);
    dropAuthorizationFlow();
    abandonPendingSave(undoSave);
    // The steps still running see that their request is no longer current and stop.
    if (options)
        completeOptions(options, nullptr, errorWithString(canceledText, kCanceled));
}

void RRDSignIn::dropAuthorizationFlow()
{
    if (const auto flow = std::exchange(m_currentAuthorizationFlow, nullptr)) {
        ++m_presentation;
        flow->cancel();
    }
}

void RRDSignIn::abandonPendingSave(bool undoSave)
{
    const auto pending = std::exchange(m_pendingSave, nullptr);
    if (!pending)
        return;
    pending->abandoned = true;
    if (!undoSave)
        return;
    // Queued now, before anything a newer request saves: a save that got in before it
    // was abandoned is rolled back, and nothing later is touched.
    const auto store = m_keychainStore;
    RRDKeychainLane::run([store, pending] {
        // A save that never ran leaves nothing to undo; one that did is replaced by the previous
        // session, or the item is removed when there was none or restoring it failed.
        if (!pending->saved)
            return;
        if (!pending->previous || !store->saveAuthSession(pending->previous, nullptr))
            store->removeAuthSessionWithError(nullptr);
    });
}

void RRDSignIn::disconnectWithCompletion(DisconnectCompletion completion)
{
    afterStoredSessionLoaded([this, completion] { disconnectLoaded(completion); });
}

void RRDSignIn::disconnectLoaded(DisconnectCompletion completion)
{
    // Prefers the current user's state over the stored one; runs only after the first read, so a
    // stored sign-in is not missed.
    const auto state = m_currentUser ? m_currentUser->authState() : m_storedState;
    std::optional<QString> token;
    if (state) {
        // The access token is revoked when there is one, else the refresh token.
        if (const auto response = state->lastTokenResponse())
            token = response->accessToken();
        if (!token)
            token = state->refreshToken();
    }
    // With nothing to revoke, the user is still signed out locally and success is reported.
    if (!token) {
        signOut();
        if (completion)
            dispatchToMain([completion] { completion(std::nullopt); });
        return;
    }
    // The token is percent-encoded so a reserved character cannot change the query.
    const QString query =
        QStringLiteral("token=%1&%2=%3&%4=%5")
            .arg(encodedQueryValue(*token), RRDSignInPreferences::versionParameter,
                 encodedQueryValue(RRDSignInPreferences::versionTag()), RRDSignInPreferences::environmentParameter,
                 encodedQueryValue(RRDSignInPreferences::environmentTag()));
    tavi::net::UrlRequest request(
        endpoint(RRDSignInPreferences::googleAuthorizationServer(), QStringLiteral("/o/oauth2/revoke"), query));
    auto fetcher = KVSSessionFetcher::fetcherWithRequest(request);
    fetcher->setRetryEnabled(true);
    fetcher->setMaxRetryInterval(kFetchMaxRetryInterval);
    fetcher->setComment(QStringLiteral("RRDSignIn: revoke tokens"));
    fetcher->setAllowLocalhostRequest(true);
    fetcher->beginFetchWithCompletionHandler(
        [this, completion, fetcher](KVSSessionFetcher::Data, std::optional<tavi::Error> error) mutable {
            // Local state is cleared only when revocation succeeded; on failure the user stays
            // signed in and the error is passed on.
            if (!error)
                signOut();
            if (completion)
                dispatchToMain([completion, error] { completion(error); });
            fetcher.reset();
        });
}
