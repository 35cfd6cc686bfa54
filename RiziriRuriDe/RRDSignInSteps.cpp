// The steps of a request after the browser: the code exchange, the profile, the
// keychain save and the answer to the caller.

#include "KVSOdavu/KVSAuthSession.h"
#include "KVSSessionFetcher/KVSSessionFetcher.h"
#include "Odavu/ODRAuthorizationService.h"
#include "Odavu/ODRClock.h"
#include "Odavu/ODRIDToken.h"
#include "RiziriRuriDe/RRDSignIn.h"
#include "RiziriRuriDe/RRDSignInInternal.h"
#include "RiziriRuriDe/RRDSignInPreferences.h"
#include "platform/core/HeaderValue.h"

#include <QJsonDocument>
#include <QJsonObject>

using namespace tavi::signin::detail;

// Runs the token step at once, then queues four callbacks in the order they must run: the
// still-current check, the profile, the keychain save and the answer to the caller. A step that
// starts asynchronous work calls wait() first and next() when that work ends. The middle steps
// skip their work once flow->error is set. So the completion callback, added last, sees either the
// first error or the saved user.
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
    // A flow that has already failed, or has no auth state, goes on to its callbacks without any
    // token request.
    if (flow->error || !flow->authState)
        return;
    const auto state = flow->authState;
    const auto lastToken = state->lastTokenResponse();
    // The stored token is kept only when it has an access token and an expiry more than
    // kMinimumTokenLifetime's count of seconds ahead. A token with no expiry, or one expiring
    // sooner, is exchanged or refreshed below.
    if (lastToken && lastToken->accessToken() && lastToken->accessTokenExpirationDate() &&
        ODRClock::now().secsTo(*lastToken->accessTokenExpirationDate()) > kMinimumTokenLifetime.count())
        return;
    QVariantMap parameters;
    // options may be null. Then neither audience nor openid.realm is sent, but the version and
    // environment tags always are.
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
        // The code is exchanged only while there is no access token yet and the authorization
        // response holds a code; every other case refreshes. On refresh, the previous request's
        // extra parameters are inserted after the fresh ones, so they replace them on equal keys.
        // For example, if the last request sent audience A and the configuration now gives B, the
        // refresh sends A.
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
    // Pauses the flow until the token response's handler calls next().
    flow->wait();
    // The handler holds the flow weakly and the auth state strongly. The state therefore takes the
    // response even when the flow is already gone, and only a live flow is resumed.
    std::weak_ptr<RRDAuthFlow> weakFlow = flow;
    ODRAuthorizationService::performTokenRequest(
        *request, lastAuthorization,
        [weakFlow, state](std::optional<ODRTokenResponse> response, std::optional<tavi::Error> error) {
            state->updateWithTokenResponse(response, error);
            if (const auto f = weakFlow.lock()) {
                // flow->error was empty on entry, so this records only the token request's own
                // outcome.
                f->error = error;
                f->next();
            }
        });
}

// Builds a profile from the ID token alone, or returns null when the token does not parse or lacks
// any of picture, name, given_name and family_name; only email is optional. A token with a name
// but no picture therefore gives null, and the profile step falls back to the userinfo fetch.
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
    // A present claim is turned into text with toString, so a claim of another type gives that
    // conversion's result rather than no value.
    const auto text = [&](const char *key) { return std::optional(claims.value(QLatin1String(key)).toString()); };
    return std::make_shared<const RRDProfileData>(
        claims.contains(QStringLiteral("email")) ? text("email") : std::nullopt, text("name"), text("given_name"),
        text("family_name"), QUrl(claims.value(QStringLiteral("picture")).toString()));
}

void RRDSignIn::addStillCurrentCallback(const std::shared_ptr<RRDAuthFlow> &authFlow,
                                        std::shared_ptr<RRDSignInInternalOptions> options)
{
    std::weak_ptr<RRDAuthFlow> weakFlow = authFlow;
    // options is captured by value and compared by pointer with m_currentOptions. A newer request,
    // or completeOptions having cleared this one, makes them differ.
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
    // Prefers the profile in the ID token and fetches the userinfo endpoint only when that yields
    // none. The fetched profile takes its email from the ID token, because the answer's own email
    // field is not read.
    authFlow->addCallback([weakFlow] {
        const auto flow = weakFlow.lock();
        if (!flow || !flow->authState || flow->error)
            return;
        const auto lastToken = flow->authState->lastTokenResponse();
        const auto idTokenText = lastToken ? lastToken->idToken() : std::nullopt;
        std::optional<QString> email;
        if (idTokenText) {
            // The ID token is parsed here for its email even when profileDataWithIDToken returns
            // null for a missing claim, so that email still reaches the fetched profile.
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
        // Allows the configured userinfo server to be a localhost address.
        fetcher->setAllowLocalhostRequest(true);
        // The flow stays paused until the fetch handler calls next(), whatever the fetch's
        // outcome.
        flow->wait();
        fetcher->beginFetchWithCompletionHandler(
            [weakFlow, email, fetcher](KVSSessionFetcher::Data data, std::optional<tavi::Error> error) mutable {
                fetcher.reset();
                const auto live = weakFlow.lock();
                if (!live)
                    return;
                // A fetch error ends the flow with that error. Data that is not a JSON object
                // leaves profileData null with no error, so the later steps save and answer with
                // no profile.
                if (error) {
                    live->error = error;
                } else if (data) {
                    const QJsonDocument json = QJsonDocument::fromJson(*data);
                    if (json.isObject()) {
                        const QJsonObject o = json.object();
                        // Only JSON strings count: a missing or non-string field becomes no value,
                        // and a picture string becomes a QUrl.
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
                // Resumes the flow in every case where it is still alive.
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
        // From here the flow waits on the keychain. The second lambda below calls next() whenever
        // the flow is still alive.
        flow->wait();
        const auto store = m_keychainStore;
        const auto session = KVSAuthSession::create(flow->authState);
        // The generation is taken before the save and compared when it returns. If
        // m_storedGeneration has moved on in between, say from the 4 taken here to 5, the request
        // ends cancelled even though the keychain write succeeded.
        const quint64 generation = m_storedGeneration;
        const auto pending = std::make_shared<PendingSave>();
        // m_pendingSave holds only the newest save. A completion clears it only while it is still
        // that save, so a save begun later is not forgotten.
        m_pendingSave = pending;
        // The first lambda does the keychain work on the keychain lane and returns whether the
        // save worked. Its bool is handed to the second lambda, which updates the signed-in state.
        onKeychainLane<bool>(
            m_alive,
            [store, session, pending] {
                // A save abandoned before the lane reached it reads and writes nothing and reports
                // false. Its completion still ends it as cancelled, because abandoned is checked
                // before the result.
                if (pending->abandoned)
                    return false;
                // Records the session stored before this save in the shared PendingSave.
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
                    // A successful save moves the generation on. Another save started at the old
                    // generation then ends cancelled when it returns, even if it also wrote.
                    ++m_storedGeneration;
                    m_storedState = live->authState;
                    // A request that adds scopes updates the existing user in place. A plain
                    // sign-in, or an add-scopes request with no current user, replaces the user
                    // with a new one.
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
        // On error the caller gets a null result together with the error.
        if (flow->error) {
            completeOptions(options, nullptr, flow->error);
            return;
        }
        std::optional<QString> serverAuthCode;
        if (const auto token = flow->authState->lastTokenResponse()) {
            // server_code is read from the token response's extra parameters; when it is absent,
            // serverAuthCode stays empty.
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
    // m_currentOptions is cleared only when it is this request, so answering an older request
    // leaves a newer one current.
    if (m_currentOptions == options)
        m_currentOptions.reset();
    // Taken out so a request is answered at most once.
    auto completion = std::exchange(options->completion, nullptr);
    if (!completion)
        return;
    // The caller is answered through dispatchToMain, with the result and error captured by value.
    dispatchToMain([completion, result, error] { completion(result, error); });
}
