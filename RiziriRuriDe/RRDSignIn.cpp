#include "RiziriRuriDe/RRDSignIn.h"

#include "KVSOdavu/KVSAuthSession.h"
#include "KVSSessionFetcher/KVSSessionFetcher.h"
#include "Odavu/ODRAuthorizationService.h"
#include "Odavu/ODRClock.h"
#include "Odavu/ODRErrorUtilities.h"
#include "Odavu/ODRException.h"
#include "Odavu/ODRExternalUserAgentMac.h"
#include "Odavu/ODRIDToken.h"
#include "Odavu/ODRURLQueryComponent.h"
#include "RiziriRuriDe/RRDBundleInfo.h"
#include "RiziriRuriDe/RRDKeychainLane.h"
#include "RiziriRuriDe/RRDSignInCallbackSchemes.h"
#include "RiziriRuriDe/RRDSignInPreferences.h"
#include "platform/core/EventLog.h"
#include "platform/core/HeaderValue.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QPointer>
#include <QTimer>
#include <QUrlQuery>

#include <atomic>
#include <mutex>

Q_LOGGING_CATEGORY(lcSignIn, "tavi.riziriruride")

// One save of a request's session on the keychain lane. Abandoned from the main thread
// (the request was replaced or cancelled); what the lane did is read on the lane only.
struct RRDSignIn::PendingSave {
    std::atomic<bool> abandoned = false;
    bool saved = false;
    // What the item held before the save, for undoing it.
    std::shared_ptr<KVSAuthSession> previous;
};

namespace {

QString encodedQueryValue(const QString &value)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

QUrl endpoint(const QUrl &server, const QString &path, const QString &query = {})
{
    return RRDSignInPreferences::endpoint(server, path, query);
}

void dispatchToMain(std::function<void()> fn)
{
    ODRAuthorizationService::dispatchToMain(std::move(fn));
}

// Runs `work` on the keychain lane and hands its result to `done` on the main thread,
// unless the coordinator that asked is gone by then.
template<typename Result>
void onKeychainLane(std::weak_ptr<int> alive, std::function<Result()> work, std::function<void(Result)> done)
{
    RRDKeychainLane::run([alive = std::move(alive), work = std::move(work), done = std::move(done)]() mutable {
        Result result = work();
        // `done` moves on to the main thread whole: what it holds (settings, say) must
        // not be let go of here.
        if (QCoreApplication *app = QCoreApplication::instance())
            QMetaObject::invokeMethod(
                app,
                [alive, done = std::move(done), result = std::move(result)] {
                    if (alive.lock())
                        done(result);
                },
                Qt::QueuedConnection);
    });
}

std::shared_ptr<ODRAuthState> readStoredState(const std::shared_ptr<KVSKeychainStore> &store)
{
    const auto session = store->retrieveAuthSessionWithError(nullptr);
    return session ? session->authState() : nullptr;
}

std::atomic<RRDSignIn *> g_sharedInstance{nullptr};

} // namespace

RRDSignIn &RRDSignIn::sharedInstance()
{
    static std::once_flag once;
    static std::unique_ptr<RRDSignIn> instance;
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
    const quint64 generation = m_storedGeneration;
    // The keyring may take its time: the clearing, the move and the first read happen
    // off the window thread, and the synchronous questions are answered from this.
    // The settings stay on this thread.
    const bool migrate = migration && migration->isMigrationNeeded(freshInstall);
    struct Loaded {
        std::shared_ptr<ODRAuthState> state;
        bool migrated = false;
    };
    onKeychainLane<Loaded>(
        m_alive,
        [store, freshInstall, migrate] {
            if (freshInstall)
                store->removeAuthSessionWithError(nullptr);
            Loaded loaded;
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
            m_storedSessionLoaded = true;
            const auto waiting = std::exchange(m_afterLoad, {});
            for (const auto &fn : waiting)
                fn();
        });
}

RRDSignIn::~RRDSignIn()
{
    RRDSignIn *self = this;
    g_sharedInstance.compare_exchange_strong(self, nullptr);
}

void RRDSignIn::afterStoredSessionLoaded(std::function<void()> fn)
{
    if (m_storedSessionLoaded)
        fn();
    else
        m_afterLoad.append(std::move(fn));
}

RRDConfigurationPtr RRDSignIn::configurationFromBundle()
{
    const auto clientID = RRDBundleInfo::stringValue(RRDBundleInfo::clientIDKey);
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
    if (m_settings->value(appHasRunBeforeKey).toBool())
        return false;
    m_settings->setValue(appHasRunBeforeKey, true);
    return true;
}

void RRDSignIn::removeAllKeychainEntries()
{
    ++m_storedGeneration;
    m_storedState.reset();
    const auto store = m_keychainStore;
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
    const auto user = m_currentUser;
    auto options = RRDSignInInternalOptions::defaultOptions(
        user ? user->configuration() : nullptr, presentingWindow,
        user && user->profile() ? user->profile()->email() : std::nullopt, true, completion);
    const QStringList granted = user ? user->grantedScopes().value_or(QStringList()) : QStringList();
    bool allGranted = true;
    for (const QString &scope : scopes)
        allGranted = allGranted && granted.contains(scope);
    if (allGranted) {
        if (completion)
            dispatchToMain([completion] { completion(nullptr, tavi::Error(errorDomain, kScopesAlreadyGranted)); });
        return;
    }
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
    abandonCurrentRequest(true);
}

void RRDSignIn::abandonCurrentRequest(bool undoSave)
{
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
    const auto state = m_currentUser ? m_currentUser->authState() : m_storedState;
    std::optional<QString> token;
    if (state) {
        if (const auto response = state->lastTokenResponse())
            token = response->accessToken();
        if (!token)
            token = state->refreshToken();
    }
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
            if (!error)
                signOut();
            if (completion)
                dispatchToMain([completion, error] { completion(error); });
            fetcher.reset();
        });
}

bool RRDSignIn::handleURL(const QUrl &url)
{
    if (url.path() == redirectPath) {
        const auto flow = m_currentAuthorizationFlow;
        // Anyone may open a URL of the app's scheme: one that is not the answer to the
        // request under way is ignored, and the sign-in goes on waiting for the real one.
        if (flow && !flow->redirectMatchesPendingRequest(url)) {
            return false;
        }
        if (flow && flow->resumeExternalUserAgentFlowWithURL(url)) {
            if (m_currentAuthorizationFlow == flow)
                m_currentAuthorizationFlow.reset();
            return true;
        }
        return false;
    }
    if (url.path() == devicePolicyCallbackPath)
        return handleDevicePolicyAppURL(url);
    return false;
}

bool RRDSignIn::handleDevicePolicyAppURL(const QUrl &url)
{
    const QUrlQuery query(url);
    if (query.queryItemValue(QStringLiteral("action"), QUrl::FullyDecoded) != QStringLiteral("restart_auth"))
        return false;
    // Any web page can open this link: only the sign-in under way may be restarted, by
    // a link that carries its state, and only once, so a page cannot keep steering it.
    const auto options = m_currentOptions;
    const QStringList states = query.allQueryItemValues(QStringLiteral("state"), QUrl::FullyDecoded);
    const char16_t *ignored = nullptr;
    if (!options || !options->presentingWindow || !m_currentAuthorizationFlow)
        ignored = u"no_sign_in";
    else if (states.size() != 1 || !m_currentRequestState || states.first() != *m_currentRequestState)
        ignored = u"state";
    else if (options->extraParams.contains(devicePolicyRestartParameter))
        ignored = u"restarted";
    if (ignored) {
        tavi::log::event(lcSignIn(), u"rrd_device_policy_link_ignored", {{QStringLiteral("reason"), ignored}});
        return false;
    }
    dropAuthorizationFlow();
    const auto continuation =
        options->optionsWithExtraParameters({{devicePolicyRestartParameter, QStringLiteral("1")}}, true);
    std::weak_ptr<int> alive = m_alive;
    QTimer::singleShot(m_devicePolicyRestartDelay, QCoreApplication::instance(), [this, alive, options, continuation] {
        if (!alive.lock())
            return;
        // A sign-in started meanwhile has already answered the restarted request's
        // caller; the continuation must neither answer it again nor touch the new one.
        if (m_currentOptions != options)
            return;
        try {
            signInWithOptions(continuation);
        } catch (const std::exception &e) {
            // The window went away during the delay: the caller hears of it, the event
            // loop does not.
            m_currentOptions.reset();
            options->completion = nullptr;
            if (auto completion = std::exchange(continuation->completion, nullptr))
                dispatchToMain([completion, error = errorWithString(QString::fromUtf8(e.what()), kUnknown)] {
                    completion(nullptr, error);
                });
        }
    });
    return true;
}

// The chain of one request.

void RRDSignIn::assertValidParameters(const RRDSignInInternalOptions &options) const
{
    if (!m_configuration)
        throw ODRException(invalidArgumentException,
                           QStringLiteral("No active configuration. Make sure the Google client id setting "
                                          "(TAVI_GOOGLE_CLIENT_ID) is set."));
    if (!options.configuration || options.configuration->clientID().isEmpty())
        throw ODRException(invalidArgumentException,
                           QStringLiteral("You must specify |clientID| in |RRDConfiguration|"));
    if (!options.presentingWindow)
        throw ODRException(invalidArgumentException, QStringLiteral("|presentingWindow| must be set."));
    const QStringList missing = RRDSignInCallbackSchemes(options.configuration->clientID()).unsupportedSchemes();
    if (!missing.isEmpty())
        throw ODRException(invalidArgumentException,
                           QStringLiteral("Your app is missing support for the following URL schemes: %1")
                               .arg(missing.join(QStringLiteral(", "))));
}

void RRDSignIn::signInWithOptions(std::shared_ptr<RRDSignInInternalOptions> options)
{
    if (options->interactive)
        assertValidParameters(*options);
    if (options->continuation) {
        // The continuation carries the caller on; the request it continues is done.
        if (const auto previous = std::exchange(m_currentOptions, options); previous && previous != options)
            previous->completion = nullptr;
    } else {
        // A request already waiting is answered with the cancel code rather than lost.
        if (m_currentOptions && m_currentOptions != options)
            abandonCurrentRequest(true);
        m_currentOptions = options;
    }
    if (options->interactive) {
        authenticateWithOptions(options);
        return;
    }
    if (const auto user = m_currentUser) {
        user->refreshTokensIfNeededWithCompletion(
            [this, options](std::shared_ptr<RRDGoogleUser> refreshed, std::optional<tavi::Error> error) {
                if (error) {
                    authenticateWithOptions(options);
                    return;
                }
                completeOptions(options, std::make_shared<RRDSignInResult>(refreshed, std::nullopt), std::nullopt);
            });
        return;
    }
    authenticateWithOptions(options);
}

void RRDSignIn::authenticateWithOptions(std::shared_ptr<RRDSignInInternalOptions> options)
{
    if (options->interactive) {
        authenticateInteractivelyWithOptions(options);
        return;
    }
    afterStoredSessionLoaded([this, options] {
        const auto state = m_storedState;
        if (state && state->isAuthorized()) {
            auto flow = std::make_shared<RRDAuthFlow>();
            flow->authState = state;
            runFlow(flow, options);
            return;
        }
        completeOptions(options, nullptr, tavi::Error(errorDomain, kHasNoAuthInKeychain));
    });
}

QUrl RRDSignIn::redirectURLWithOptions(const RRDSignInInternalOptions &options) const
{
    const QString scheme = RRDSignInCallbackSchemes(options.configuration->clientID()).clientIdentifierScheme();
    return QUrl(QStringLiteral("%1:%2").arg(scheme, redirectPath));
}

QVariantMap RRDSignIn::additionalParametersFromOptions(const RRDSignInInternalOptions &options) const
{
    QVariantMap parameters{{QStringLiteral("include_granted_scopes"), QStringLiteral("true")}};
    if (options.configuration->serverClientID())
        parameters.insert(QStringLiteral("audience"), *options.configuration->serverClientID());
    if (options.loginHint)
        parameters.insert(QStringLiteral("login_hint"), *options.loginHint);
    if (options.configuration->hostedDomain())
        parameters.insert(QStringLiteral("hd"), *options.configuration->hostedDomain());
    for (auto it = options.extraParams.cbegin(); it != options.extraParams.cend(); ++it)
        parameters.insert(it.key(), it.value());
    parameters.insert(RRDSignInPreferences::versionParameter, RRDSignInPreferences::versionTag());
    parameters.insert(RRDSignInPreferences::environmentParameter, RRDSignInPreferences::environmentTag());
    return parameters;
}

void RRDSignIn::authenticateInteractivelyWithOptions(std::shared_ptr<RRDSignInInternalOptions> options)
{
    const QVariantMap parameters = additionalParametersFromOptions(*options);
    const QUrl redirect = redirectURLWithOptions(*options);
    const auto request =
        options->nonce
            ? ODRAuthorizationRequest::withScopesAndNonce(m_odavuConfiguration, options->configuration->clientID(),
                                                          options->scopes, redirect, QStringLiteral("code"),
                                                          options->nonce, parameters)
            : ODRAuthorizationRequest::withScopes(m_odavuConfiguration, options->configuration->clientID(),
                                                  std::nullopt, options->scopes, redirect, QStringLiteral("code"),
                                                  parameters);
    const quint64 presentation = ++m_presentation;
    auto finished = std::make_shared<bool>(false);
    auto flow = ODRAuthorizationService::presentAuthorizationRequest(
        request, m_userAgentFactory(options->presentingWindow),
        [this, options, presentation, finished](std::optional<ODRAuthorizationResponse> response,
                                                std::optional<tavi::Error> error) {
            *finished = true;
            if (presentation != m_presentation)
                return;
            m_currentAuthorizationFlow.reset();
            processAuthorizationResponse(options, response, error);
        });
    // A browser that could not be opened ends the flow before this returns; that flow
    // is over and must not count as a sign-in in progress.
    if (!*finished && presentation == m_presentation) {
        m_currentAuthorizationFlow = std::move(flow);
        m_currentRequestState = request.state();
    }
}

void RRDSignIn::processAuthorizationResponse(const std::shared_ptr<RRDSignInInternalOptions> &options,
                                             const std::optional<ODRAuthorizationResponse> &response,
                                             const std::optional<tavi::Error> &error)
{
    auto flow = std::make_shared<RRDAuthFlow>();
    if (response) {
        const auto code = response->authorizationCode();
        if (code && !code->isEmpty()) {
            flow->authState = ODRAuthState::create(*response);
        } else {
            const QVariant errorValue = response->additionalParameters().value(QStringLiteral("error"));
            const std::optional<QString> text =
                errorValue.isValid() ? std::optional(errorValue.toString()) : std::nullopt;
            flow->error = errorWithString(text, text == QStringLiteral("access_denied") ? kCanceled : kUnknown);
        }
    } else if (error && error->domain == ODRErrorDomainOAuthAuthorization) {
        // The redirect carried an OAuth error instead of a code; the server's own
        // explanation goes with it when there is one.
        const QVariantMap answer = error->userInfo.value(ODROAuthErrorResponseErrorKey).toMap();
        const QVariant errorValue = answer.value(QStringLiteral("error"));
        const QString description = answer.value(QStringLiteral("error_description")).toString().trimmed();
        std::optional<QString> text = errorValue.isValid() ? std::optional(errorValue.toString()) : std::nullopt;
        const qint64 code = text == QStringLiteral("access_denied") ? kCanceled : kUnknown;
        // A denial is the user's own cancel and keeps its bare code.
        if (!description.isEmpty() && code != kCanceled)
            text = text ? QStringLiteral("%1 (%2)").arg(description, *text) : description;
        flow->error = errorWithString(text, code);
    } else {
        const bool canceled =
            error && error->domain == ODRErrorDomainGeneral &&
            (error->code == ODRGeneralErrorUserCanceledFlow || error->code == ODRGeneralErrorProgramCanceledFlow);
        flow->error =
            canceled ? errorWithString(canceledText, kCanceled)
                     : errorWithString(error ? std::optional(error->localizedDescription()) : std::nullopt, kUnknown);
    }
    runFlow(flow, options);
}

void RRDSignIn::runFlow(const std::shared_ptr<RRDAuthFlow> &flow,
                        const std::shared_ptr<RRDSignInInternalOptions> &options)
{
    maybeFetchToken(flow, options);
    addStillCurrentCallback(flow, options);
    addDecodeIdTokenCallback(flow);
    addSaveAuthCallback(flow, options);
    addCompletionCallback(flow, options);
}

void RRDSignIn::maybeFetchToken(const std::shared_ptr<RRDAuthFlow> &flow,
                                const std::shared_ptr<RRDSignInInternalOptions> &options)
{
    if (flow->error || !flow->authState)
        return;
    const auto state = flow->authState;
    const auto lastToken = state->lastTokenResponse();
    if (lastToken && lastToken->accessToken() && lastToken->accessTokenExpirationDate() &&
        ODRClock::now().secsTo(*lastToken->accessTokenExpirationDate()) > kMinimumTokenLifetime.count())
        return;
    QVariantMap parameters;
    const auto configuration = options ? options->configuration : nullptr;
    if (configuration && configuration->serverClientID())
        parameters.insert(QStringLiteral("audience"), *configuration->serverClientID());
    if (configuration && configuration->openIDRealm())
        parameters.insert(QStringLiteral("openid.realm"), *configuration->openIDRealm());
    parameters.insert(RRDSignInPreferences::versionParameter, RRDSignInPreferences::versionTag());
    parameters.insert(RRDSignInPreferences::environmentParameter, RRDSignInPreferences::environmentTag());

    std::optional<ODRTokenRequest> request;
    const auto lastAuthorization = state->lastAuthorizationResponse();
    try {
        if ((!lastToken || !lastToken->accessToken()) && lastAuthorization && lastAuthorization->authorizationCode()) {
            request = lastAuthorization->tokenExchangeRequest(parameters);
        } else {
            if (lastToken) {
                const QVariantMap previous = lastToken->request().additionalParameters();
                for (auto it = previous.cbegin(); it != previous.cend(); ++it)
                    parameters.insert(it.key(), it.value());
            }
            request = state->tokenRefreshRequest(parameters);
        }
    } catch (const std::exception &e) {
        flow->error = errorWithString(QString::fromUtf8(e.what()), kUnknown);
        return;
    }
    flow->wait();
    std::weak_ptr<RRDAuthFlow> weakFlow = flow;
    ODRAuthorizationService::performTokenRequest(
        *request, lastAuthorization,
        [weakFlow, state](std::optional<ODRTokenResponse> response, std::optional<tavi::Error> error) {
            state->updateWithTokenResponse(response, error);
            if (const auto f = weakFlow.lock()) {
                f->error = error;
                f->next();
            }
        });
}

RRDProfileDataPtr RRDSignIn::profileDataWithIDToken(const QString &idToken)
{
    const auto token = ODRIDToken::fromIDTokenString(idToken);
    if (!token)
        return nullptr;
    const QVariantMap claims = token->claims();
    for (const char *key : {"picture", "name", "given_name", "family_name"}) {
        if (!claims.contains(QLatin1String(key)))
            return nullptr;
    }
    const auto text = [&](const char *key) { return std::optional(claims.value(QLatin1String(key)).toString()); };
    return std::make_shared<const RRDProfileData>(
        claims.contains(QStringLiteral("email")) ? text("email") : std::nullopt, text("name"), text("given_name"),
        text("family_name"), QUrl(claims.value(QStringLiteral("picture")).toString()));
}

void RRDSignIn::addStillCurrentCallback(const std::shared_ptr<RRDAuthFlow> &authFlow,
                                        std::shared_ptr<RRDSignInInternalOptions> options)
{
    std::weak_ptr<RRDAuthFlow> weakFlow = authFlow;
    authFlow->addCallback([this, weakFlow, options] {
        const auto flow = weakFlow.lock();
        // A request cancelled or replaced during its code exchange fetches no profile
        // with the tokens it got.
        if (flow && !flow->error && options != m_currentOptions)
            flow->error = errorWithString(canceledText, kCanceled);
    });
}

void RRDSignIn::addDecodeIdTokenCallback(const std::shared_ptr<RRDAuthFlow> &authFlow)
{
    std::weak_ptr<RRDAuthFlow> weakFlow = authFlow;
    authFlow->addCallback([weakFlow] {
        const auto flow = weakFlow.lock();
        if (!flow || !flow->authState || flow->error)
            return;
        const auto lastToken = flow->authState->lastTokenResponse();
        const auto idTokenText = lastToken ? lastToken->idToken() : std::nullopt;
        std::optional<QString> email;
        if (idTokenText) {
            if (const auto token = ODRIDToken::fromIDTokenString(*idTokenText)) {
                flow->profileData = profileDataWithIDToken(*idTokenText);
                if (token->claims().contains(QStringLiteral("email")))
                    email = token->claims().value(QStringLiteral("email")).toString();
            }
        }
        if (flow->profileData)
            return;
        // The access token goes in the Authorization header, never in the address; one
        // that could end its header line is not sent at all.
        const auto authorization = tavi::http::bearerAuthorization(flow->authState->accessToken().value_or(QString()));
        if (!authorization) {
            flow->error = errorWithString(QStringLiteral("The access token cannot be sent."), kUnknown);
            return;
        }
        tavi::net::UrlRequest request(
            endpoint(RRDSignInPreferences::googleUserInfoServer(), QStringLiteral("/oauth2/v3/userinfo")));
        request.setValue(*authorization, "Authorization");
        auto fetcher = KVSSessionFetcher::fetcherWithRequest(request);
        fetcher->setRetryEnabled(true);
        fetcher->setMaxRetryInterval(kFetchMaxRetryInterval);
        fetcher->setComment(QStringLiteral("RRDSignIn: fetch basic profile info"));
        fetcher->setAllowLocalhostRequest(true);
        flow->wait();
        fetcher->beginFetchWithCompletionHandler(
            [weakFlow, email, fetcher](KVSSessionFetcher::Data data, std::optional<tavi::Error> error) mutable {
                fetcher.reset();
                const auto live = weakFlow.lock();
                if (!live)
                    return;
                if (error) {
                    live->error = error;
                } else if (data) {
                    const QJsonDocument json = QJsonDocument::fromJson(*data);
                    if (json.isObject()) {
                        const QJsonObject o = json.object();
                        const auto text = [&](const char *key) -> std::optional<QString> {
                            const QJsonValue v = o.value(QLatin1String(key));
                            return v.isString() ? std::optional(v.toString()) : std::nullopt;
                        };
                        const auto picture = text("picture");
                        live->profileData = std::make_shared<const RRDProfileData>(
                            email, text("name"), text("given_name"), text("family_name"),
                            picture ? std::optional(QUrl(*picture)) : std::nullopt);
                    }
                }
                live->next();
            });
    });
}

void RRDSignIn::addSaveAuthCallback(const std::shared_ptr<RRDAuthFlow> &authFlow,
                                    std::shared_ptr<RRDSignInInternalOptions> options)
{
    std::weak_ptr<RRDAuthFlow> weakFlow = authFlow;
    authFlow->addCallback([this, weakFlow, options] {
        const auto flow = weakFlow.lock();
        if (!flow || !flow->authState || flow->error)
            return;
        // A request replaced by a newer one, cancelled or overtaken by a sign-out keeps
        // nothing.
        if (options != m_currentOptions) {
            flow->error = errorWithString(canceledText, kCanceled);
            return;
        }
        flow->wait();
        const auto store = m_keychainStore;
        const auto session = KVSAuthSession::create(flow->authState);
        const quint64 generation = m_storedGeneration;
        const auto pending = std::make_shared<PendingSave>();
        m_pendingSave = pending;
        onKeychainLane<bool>(
            m_alive,
            [store, session, pending] {
                if (pending->abandoned)
                    return false;
                pending->previous = store->retrieveAuthSessionWithError(nullptr);
                pending->saved = store->saveAuthSession(session, nullptr);
                return pending->saved;
            },
            [this, weakFlow, options, generation, pending](bool saved) {
                if (m_pendingSave == pending)
                    m_pendingSave.reset();
                const auto live = weakFlow.lock();
                if (!live)
                    return;
                if (pending->abandoned || generation != m_storedGeneration) {
                    // Abandoned or signed out while saving: what was queued behind this
                    // save (its undoing, the removal) wins.
                    live->error = errorWithString(canceledText, kCanceled);
                } else if (!saved) {
                    live->error = errorWithString(QStringLiteral("keychain error"), kKeychain);
                } else {
                    ++m_storedGeneration;
                    m_storedState = live->authState;
                    if (options->addScopesFlow && m_currentUser) {
                        m_currentUser->updateWithTokenResponse(live->authState->lastTokenResponse(),
                                                               live->authState->lastAuthorizationResponse(),
                                                               live->profileData);
                    } else {
                        m_currentUser = RRDGoogleUser::create(live->authState, live->profileData);
                    }
                }
                live->next();
            });
    });
}

void RRDSignIn::addCompletionCallback(const std::shared_ptr<RRDAuthFlow> &authFlow,
                                      std::shared_ptr<RRDSignInInternalOptions> options)
{
    std::weak_ptr<RRDAuthFlow> weakFlow = authFlow;
    authFlow->addCallback([this, weakFlow, options] {
        const auto flow = weakFlow.lock();
        if (!flow)
            return;
        if (flow->error) {
            completeOptions(options, nullptr, flow->error);
            return;
        }
        std::optional<QString> serverAuthCode;
        if (const auto token = flow->authState->lastTokenResponse()) {
            const QVariant code = token->additionalParameters().value(QStringLiteral("server_code"));
            if (code.isValid())
                serverAuthCode = code.toString();
        }
        completeOptions(options, std::make_shared<RRDSignInResult>(m_currentUser, serverAuthCode), std::nullopt);
    });
}

void RRDSignIn::completeOptions(const std::shared_ptr<RRDSignInInternalOptions> &options,
                                std::shared_ptr<RRDSignInResult> result, std::optional<tavi::Error> error)
{
    if (!options)
        return;
    if (m_currentOptions == options)
        m_currentOptions.reset();
    // Taken out so a request is answered at most once.
    auto completion = std::exchange(options->completion, nullptr);
    if (!completion)
        return;
    dispatchToMain([completion, result, error] { completion(result, error); });
}
