/*
 * Holds one client's OAuth authorization record and keeps it current as registration,
 * authorization and token responses or errors arrive. Each update method changes fields under
 * m_mutex, then calls the delegates after releasing it; helpers ending in Locked expect the caller
 * to hold the lock already. performActionWithFreshTokens either hands out the current tokens or
 * joins one shared refresh, whose token request callback updates the state before finishRefresh
 * answers every waiting action on its own thread. archive and decodeWithCoder carry the responses,
 * error domain and code, scope, refresh token and refresh flag through a keyed archive.
 */
#include "Odavu/ODRAuthState.h"

#include "Odavu/ODRArchiveHelpers.h"
#include "Odavu/ODRAuthorizationService.h"
#include "Odavu/ODRClock.h"
#include "Odavu/ODRDescription.h"
#include "Odavu/ODRErrorUtilities.h"
#include "Odavu/ODRLog.h"
#include "Odavu/ODRTokenUtilities.h"

#include <QCoreApplication>

using tavi::Error;

// Updates run as registration, authorization, then token because each step clears what comes after
// it. A registration response wipes the authorization and token responses, and an authorization
// response wipes the token response and refresh token, so applying the token response last keeps
// all three.
std::shared_ptr<ODRAuthState> ODRAuthState::create(const std::optional<ODRAuthorizationResponse> &authorizationResponse,
                                                   const std::optional<ODRTokenResponse> &tokenResponse,
                                                   const std::optional<ODRRegistrationResponse> &registrationResponse)
{
    auto state = std::make_shared<ODRAuthState>(Private{});
    if (registrationResponse)
        state->updateWithRegistrationResponse(*registrationResponse);
    if (authorizationResponse)
        state->updateWithAuthorizationResponse(authorizationResponse, std::nullopt);
    if (tokenResponse)
        state->updateWithTokenResponse(tokenResponse, std::nullopt);
    return state;
}

std::shared_ptr<ODRAuthState> ODRAuthState::create(const ODRRegistrationResponse &registrationResponse)
{
    return create(std::nullopt, std::nullopt, registrationResponse);
}

std::shared_ptr<ODRExternalUserAgentSession> ODRAuthState::authStateByPresentingAuthorizationRequest(
    const ODRAuthorizationRequest &request, std::shared_ptr<ODRExternalUserAgent> externalUserAgent, Callback callback)
{
    // The wrapped callback sees one of three outcomes. No authorization response passes null with
    // the service's error. A non-"code" type such as "code id_token" builds the state from the
    // authorization response alone. "code" first exchanges the code and reports a state only once
    // a token response arrives.
    return ODRAuthorizationService::presentAuthorizationRequest(
        request, std::move(externalUserAgent),
        [callback](std::optional<ODRAuthorizationResponse> response, std::optional<Error> error) {
            if (!response) {
                callback(nullptr, error);
                return;
            }
            if (response->request().responseType() != QStringLiteral("code")) {
                callback(create(response), std::nullopt);
                return;
            }
            ODRAuthorizationService::performTokenRequest(
                response->tokenExchangeRequest(), response,
                [callback, response](std::optional<ODRTokenResponse> tokenResponse, std::optional<Error> tokenError) {
                    if (!tokenResponse) {
                        callback(nullptr, tokenError);
                        return;
                    }
                    callback(create(response, tokenResponse), std::nullopt);
                });
        });
}

std::optional<QString> ODRAuthState::refreshToken() const
{
    std::lock_guard lock(m_mutex);
    return m_refreshToken;
}

std::optional<QString> ODRAuthState::scope() const
{
    std::lock_guard lock(m_mutex);
    return m_scope;
}

std::optional<ODRAuthorizationResponse> ODRAuthState::lastAuthorizationResponse() const
{
    std::lock_guard lock(m_mutex);
    return m_lastAuthorizationResponse;
}

std::optional<ODRTokenResponse> ODRAuthState::lastTokenResponse() const
{
    std::lock_guard lock(m_mutex);
    return m_lastTokenResponse;
}

std::optional<ODRRegistrationResponse> ODRAuthState::lastRegistrationResponse() const
{
    std::lock_guard lock(m_mutex);
    return m_lastRegistrationResponse;
}

std::optional<Error> ODRAuthState::authorizationError() const
{
    std::lock_guard lock(m_mutex);
    return m_authorizationError;
}

// Caller holds the lock. A stored error hides every token. Once a token response exists it is the
// only source, even when it lacks the value: a token response without an access token yields null,
// although the authorization response carried one.
std::optional<QString> ODRAuthState::accessTokenLocked() const
{
    if (m_authorizationError)
        return std::nullopt;
    return m_lastTokenResponse           ? m_lastTokenResponse->accessToken()
           : m_lastAuthorizationResponse ? m_lastAuthorizationResponse->accessToken()
                                         : std::nullopt;
}

std::optional<QString> ODRAuthState::idTokenLocked() const
{
    if (m_authorizationError)
        return std::nullopt;
    return m_lastTokenResponse           ? m_lastTokenResponse->idToken()
           : m_lastAuthorizationResponse ? m_lastAuthorizationResponse->idToken()
                                         : std::nullopt;
}

std::optional<QString> ODRAuthState::accessToken() const
{
    std::lock_guard lock(m_mutex);
    return accessTokenLocked();
}

std::optional<QString> ODRAuthState::idToken() const
{
    std::lock_guard lock(m_mutex);
    return idTokenLocked();
}

std::optional<QString> ODRAuthState::tokenType() const
{
    std::lock_guard lock(m_mutex);
    if (m_authorizationError)
        return std::nullopt;
    return m_lastTokenResponse           ? m_lastTokenResponse->tokenType()
           : m_lastAuthorizationResponse ? m_lastAuthorizationResponse->tokenType()
                                         : std::nullopt;
}

std::optional<QDateTime> ODRAuthState::accessTokenExpirationDate() const
{
    std::lock_guard lock(m_mutex);
    if (m_authorizationError)
        return std::nullopt;
    return m_lastTokenResponse           ? m_lastTokenResponse->accessTokenExpirationDate()
           : m_lastAuthorizationResponse ? m_lastAuthorizationResponse->accessTokenExpirationDate()
                                         : std::nullopt;
}

// Any one credential is enough, so a state holding only a refresh token still counts as
// authorized; a stored error makes it unauthorized regardless.
bool ODRAuthState::isAuthorizedLocked() const
{
    if (m_authorizationError)
        return false;
    return accessTokenLocked() || idTokenLocked() || m_refreshToken;
}

bool ODRAuthState::isAuthorized() const
{
    std::lock_guard lock(m_mutex);
    return isAuthorizedLocked();
}

void ODRAuthState::setStateChangeDelegate(std::weak_ptr<ODRAuthStateChangeDelegate> delegate)
{
    std::lock_guard lock(m_mutex);
    m_stateChangeDelegate = std::move(delegate);
}

void ODRAuthState::setErrorDelegate(std::weak_ptr<ODRAuthStateErrorDelegate> delegate)
{
    std::lock_guard lock(m_mutex);
    m_errorDelegate = std::move(delegate);
}

// The delegate is copied out under the lock and called after release. std::mutex is not recursive,
// so a delegate calling a getter back would otherwise deadlock. A destroyed delegate gets no call.
void ODRAuthState::notifyStateChanged()
{
    std::shared_ptr<ODRAuthStateChangeDelegate> delegate;
    {
        std::lock_guard lock(m_mutex);
        delegate = m_stateChangeDelegate.lock();
    }
    if (delegate)
        delegate->didChangeState(*this);
}

void ODRAuthState::updateWithRegistrationResponse(const ODRRegistrationResponse &response)
{
    {
        std::lock_guard lock(m_mutex);
        m_lastRegistrationResponse = response;
        // A registration response starts a new record: tokens, scope, responses and any error are
        // all cleared.
        m_refreshToken.reset();
        m_scope.reset();
        m_lastAuthorizationResponse.reset();
        m_lastTokenResponse.reset();
        m_authorizationError.reset();
    }
    notifyStateChanged();
}

void ODRAuthState::updateWithAuthorizationResponse(const std::optional<ODRAuthorizationResponse> &response,
                                                   const std::optional<Error> &error)
{
    // Only an authorization-domain error puts the state into its error state. Any other error, or
    // a null response, leaves every field untouched and notifies nobody.
    if (error && error->domain == ODRErrorDomainOAuthAuthorization) {
        updateWithAuthorizationError(*error);
        return;
    }
    if (!response)
        return;
    {
        std::lock_guard lock(m_mutex);
        m_lastAuthorizationResponse = response;
        // A new authorization makes the earlier token response and refresh token obsolete, and it
        // clears a stored error.
        m_lastTokenResponse.reset();
        m_refreshToken.reset();
        m_authorizationError.reset();
        // The scope granted in the response wins; when it is absent, the scope asked for in the
        // request is kept.
        m_scope = response->scope() ? response->scope() : response->request().scope();
    }
    notifyStateChanged();
}

void ODRAuthState::updateWithTokenResponse(const std::optional<ODRTokenResponse> &response,
                                           const std::optional<Error> &error)
{
    {
        std::lock_guard lock(m_mutex);
        // A token update arriving in the error state is logged, and the error is dropped so the
        // response below can still take effect.
        if (m_authorizationError) {
            qCWarning(lcOdavu).noquote()
                << QStringLiteral("ODRAuthState:updateWithTokenResponse should not be called in an error state [%1 %2] "
                                  "callupdateWithAuthorizationResponse with the result of the fresh authorization "
                                  "responsefirst")
                       .arg(m_authorizationError->domain)
                       .arg(m_authorizationError->code);
            m_authorizationError.reset();
        }
    }
    // Only token-domain errors mark the state as failed; with any other error and no response,
    // nothing changes.
    if (error && error->domain == ODRErrorDomainOAuthToken) {
        updateWithAuthorizationError(*error);
        return;
    }
    if (!response)
        return;
    {
        std::lock_guard lock(m_mutex);
        m_lastTokenResponse = response;
        // Scope and refresh token are replaced only when the response carries them, so a refresh
        // answer without a new refresh token keeps the old one usable.
        if (response->scope())
            m_scope = response->scope();
        if (response->refreshToken())
            m_refreshToken = response->refreshToken();
    }
    notifyStateChanged();
}

// The error is stored and the error delegate captured under one lock. Outside it, the state-change
// delegate is told first and the error delegate second.
void ODRAuthState::updateWithAuthorizationError(const Error &error)
{
    std::shared_ptr<ODRAuthStateErrorDelegate> errorDelegate;
    {
        std::lock_guard lock(m_mutex);
        m_authorizationError = error;
        errorDelegate = m_errorDelegate.lock();
    }
    notifyStateChanged();
    if (errorDelegate)
        errorDelegate->didEncounterAuthorizationError(*this, error);
}

ODRTokenRequest ODRAuthState::tokenRefreshRequest(const QVariantMap &additionalParameters,
                                                  const QVariantMap &additionalHeaders) const
{
    // Copies are taken under the lock, so the request is built, and any exception raised, without
    // holding it.
    std::optional<QString> refreshToken;
    std::optional<ODRAuthorizationResponse> authorization;
    {
        std::lock_guard lock(m_mutex);
        refreshToken = m_refreshToken;
        authorization = m_lastAuthorizationResponse;
    }
    // A state without an authorization response has no endpoint to refresh at.
    if (!refreshToken || !authorization)
        ODRErrorUtilities::raiseException(
            QStringLiteral("Attempted to create a token refresh request from a token response with no refresh token."));
    return refreshRequest(*refreshToken, *authorization, additionalParameters, additionalHeaders);
}

// The configuration, client ID and secret come from the original authorization request. They join
// the refresh token, the caller's extra parameters and headers and the refresh grant type, and the
// remaining fields stay empty.
ODRTokenRequest ODRAuthState::refreshRequest(const QString &refreshToken, const ODRAuthorizationResponse &authorization,
                                             const QVariantMap &additionalParameters,
                                             const QVariantMap &additionalHeaders)
{
    const ODRAuthorizationRequest &request = authorization.request();
    return ODRTokenRequest(request.configuration(), ODRGrantTypeRefreshToken, std::nullopt, std::nullopt,
                           request.clientID(), request.clientSecret(), std::nullopt, refreshToken, std::nullopt,
                           additionalParameters, additionalHeaders);
}

// Forces the next freshness check to fail whatever the expiry. Only a refresh ending in a token
// response or a token-domain error clears the flag.
void ODRAuthState::setNeedsTokenRefresh()
{
    std::lock_guard lock(m_mutex);
    m_needsTokenRefresh = true;
}

// Caller holds the lock. With the 60-second tolerance, an expiry 30 seconds away gives secsTo 30,
// which is not above 60, so the token is stale; an expiry 120 seconds away is fresh. Without any
// expiry date, the token is fresh exactly when an access token exists.
bool ODRAuthState::isTokenFreshLocked() const
{
    if (m_needsTokenRefresh)
        return false;
    const std::optional<QDateTime> expiry = m_authorizationError  ? std::nullopt
                                            : m_lastTokenResponse ? m_lastTokenResponse->accessTokenExpirationDate()
                                            : m_lastAuthorizationResponse
                                                ? m_lastAuthorizationResponse->accessTokenExpirationDate()
                                                : std::nullopt;
    if (expiry)
        return ODRClock::now().secsTo(*expiry) > kExpiryTimeTolerance.count();
    return accessTokenLocked().has_value();
}

// A null queue falls back to the application object, which runs on the main thread. Because the
// connection is queued, the function always runs later from the event loop, never inside the
// caller's stack.
void ODRAuthState::dispatch(QObject *queue, std::function<void()> fn)
{
    QMetaObject::invokeMethod(queue ? queue : QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

void ODRAuthState::performActionWithFreshTokens(Action action, const QVariantMap &additionalRefreshParameters,
                                                QObject *dispatchQueue)
{
    std::optional<QString> accessToken;
    std::optional<QString> idToken;
    std::optional<QString> refreshToken;
    std::optional<ODRAuthorizationResponse> authorization;
    bool fresh = false;
    {
        std::lock_guard lock(m_mutex);
        fresh = isTokenFreshLocked();
        accessToken = accessTokenLocked();
        idToken = idTokenLocked();
        refreshToken = m_refreshToken;
        authorization = m_lastAuthorizationResponse;
        // Deciding and joining under one lock: a refresh token that goes away in
        // between cannot leave a pending list that no refresh will ever clear.
        if (!fresh && refreshToken && authorization) {
            const ODRAuthStatePendingAction pending(std::move(action),
                                                    dispatchQueue ? dispatchQueue : QCoreApplication::instance());
            if (m_pendingActions) {
                m_pendingActions->append(pending);
                return;
            }
            m_pendingActions = QList<ODRAuthStatePendingAction>{pending};
        }
    }
    if (fresh) {
        dispatch(dispatchQueue, [action, accessToken, idToken] { action(accessToken, idToken, std::nullopt); });
        return;
    }
    // With nothing to refresh from, the action gets an error. No pending list was created, so the
    // next caller is judged afresh.
    if (!refreshToken || !authorization) {
        const Error error = ODRErrorUtilities::errorWithCode(
            ODRGeneralErrorTokenRefresh, std::nullopt,
            QStringLiteral("Unable to refresh expired token without a refresh token."));
        dispatch(dispatchQueue, [action, error] { action(std::nullopt, std::nullopt, error); });
        return;
    }

    // Requires the state to be owned by a shared_ptr, as create makes it. This keeps the state
    // alive until the token request's callback has run.
    auto self = shared_from_this();
    std::optional<ODRTokenRequest> request;
    try {
        request = refreshRequest(*refreshToken, *authorization, additionalRefreshParameters, {});
    } catch (const std::exception &exception) {
        // Whoever joined meanwhile is answered too, and the next action starts afresh.
        finishRefresh(ODRErrorUtilities::errorWithCode(ODRGeneralErrorTokenRefresh, std::nullopt,
                                                       QString::fromUtf8(exception.what())));
        return;
    }
    ODRAuthorizationService::performTokenRequest(
        *request, authorization, [self](std::optional<ODRTokenResponse> response, std::optional<Error> error) {
            // Success and token-domain errors both end the forced refresh. Any other error goes to
            // the transient handler and leaves m_needsTokenRefresh set, so the next call tries
            // again.
            if (response) {
                {
                    std::lock_guard lock(self->m_mutex);
                    self->m_needsTokenRefresh = false;
                }
                self->updateWithTokenResponse(response, std::nullopt);
            } else if (error && error->domain == ODRErrorDomainOAuthToken) {
                {
                    std::lock_guard lock(self->m_mutex);
                    self->m_needsTokenRefresh = false;
                }
                self->updateWithAuthorizationError(*error);
            } else if (error) {
                std::shared_ptr<ODRAuthStateErrorDelegate> delegate;
                {
                    std::lock_guard lock(self->m_mutex);
                    delegate = self->m_errorDelegate.lock();
                }
                if (delegate)
                    delegate->didEncounterTransientError(*self, *error);
            }
            self->finishRefresh(error);
        });
}

// The list is taken and reset in one locked step, so a caller arriving afterwards starts a new
// refresh instead of joining one that is over. Each action reads the tokens on its own thread when
// it runs, after the update above. Actions whose context object was destroyed are dropped.
void ODRAuthState::finishRefresh(const std::optional<Error> &error)
{
    auto self = shared_from_this();
    QList<ODRAuthStatePendingAction> actions;
    {
        std::lock_guard lock(m_mutex);
        if (m_pendingActions)
            actions = std::move(*m_pendingActions);
        m_pendingActions.reset();
    }
    for (const ODRAuthStatePendingAction &pending : actions) {
        if (!pending.dispatchQueue())
            continue;
        dispatch(pending.dispatchQueue(),
                 [self, action = pending.action(), error] { action(self->accessToken(), self->idToken(), error); });
    }
}

// Tokens pass through ODRTokenUtilities::redact, and the expiry is hidden in the error state, as
// in the getters. The first arg call fills %1 to %9, the second fills %10 and %11.
QString ODRAuthState::description() const
{
    using ODRDescription::text;
    std::lock_guard lock(m_mutex);
    const auto expiry = m_lastTokenResponse           ? m_lastTokenResponse->accessTokenExpirationDate()
                        : m_lastAuthorizationResponse ? m_lastAuthorizationResponse->accessTokenExpirationDate()
                                                      : std::nullopt;
    return QStringLiteral("<ODRAuthState: %1, isAuthorized: %2, refreshToken: \"%3\", scope: \"%4\", accessToken: "
                          "\"%5\", accessTokenExpirationDate: %6, idToken: \"%7\", lastAuthorizationResponse: %8, "
                          "lastTokenResponse: %9, lastRegistrationResponse: %10, authorizationError: %11>")
        .arg(ODRDescription::address(this), isAuthorizedLocked() ? QStringLiteral("YES") : QStringLiteral("NO"),
             text(ODRTokenUtilities::redact(m_refreshToken)), text(m_scope),
             text(ODRTokenUtilities::redact(accessTokenLocked())), text(m_authorizationError ? std::nullopt : expiry),
             text(ODRTokenUtilities::redact(idTokenLocked())),
             m_lastAuthorizationResponse ? m_lastAuthorizationResponse->description() : QStringLiteral("(null)"),
             m_lastTokenResponse ? m_lastTokenResponse->description() : QStringLiteral("(null)"))
        .arg(m_lastRegistrationResponse ? m_lastRegistrationResponse->description() : QStringLiteral("(null)"),
             m_authorizationError
                 ? QStringLiteral("%1 %2").arg(m_authorizationError->domain).arg(m_authorizationError->code)
                 : QStringLiteral("(null)"));
}

namespace {
// Class name of the nested error object, and the only class accepted when it is read back.
const QString kErrorClass = QStringLiteral("NSError");
}

// Nested responses are written only when present, under the keys decodeWithCoder reads.
tavi::KeyedArchiveWriter ODRAuthState::archive() const
{
    std::lock_guard lock(m_mutex);
    tavi::KeyedArchiveWriter coder(className);
    if (m_lastAuthorizationResponse)
        coder.encodeObject(QStringLiteral("lastAuthorizationResponse"), m_lastAuthorizationResponse->archive());
    if (m_lastTokenResponse)
        coder.encodeObject(QStringLiteral("lastTokenResponse"), m_lastTokenResponse->archive());
    if (m_authorizationError) {
        // Domain and code only: the user info may hold the server's whole answer.
        tavi::KeyedArchiveWriter error(kErrorClass);
        error.encodeString(QStringLiteral("domain"), m_authorizationError->domain);
        error.encodePlist(QStringLiteral("code"), QVariant::fromValue(m_authorizationError->code));
        coder.encodeObject(QStringLiteral("authorizationError"), error);
    }
    coder.encodeString(QStringLiteral("scope"), m_scope);
    coder.encodeString(QStringLiteral("refreshToken"), m_refreshToken);
    coder.encodeBool(QStringLiteral("needsTokenRefresh"), m_needsTokenRefresh);
    return coder;
}

// create applies the authorization and then the token response through the update methods. The
// fields below are then set directly under the lock, so the archived scope and refresh token
// replace what those updates derived, and no delegate hears of it. No registration response is
// archived, so a decoded state has none.
std::shared_ptr<ODRAuthState> ODRAuthState::decodeWithCoder(const tavi::KeyedArchiveReader &coder)
{
    const auto authorization =
        ODRArchiveHelpers::decodeNested<ODRAuthorizationResponse>(coder, QStringLiteral("lastAuthorizationResponse"));
    const auto token = ODRArchiveHelpers::decodeNested<ODRTokenResponse>(coder, QStringLiteral("lastTokenResponse"));
    auto state = create(authorization, token);
    std::lock_guard lock(state->m_mutex);
    if (auto object = coder.decodeObject(QStringLiteral("authorizationError"), {kErrorClass})) {
        const auto domain = object->decodeString(QStringLiteral("domain"));
        const auto code = object->decodePlist(QStringLiteral("code"), tavi::KeyedArchiveReader::PlistType::Number);
        // The error is restored only when both the domain and a numeric code decode; otherwise the
        // state comes back without an error.
        if (domain && code)
            state->m_authorizationError = Error(*domain, code->toLongLong());
    }
    state->m_scope = coder.decodeString(QStringLiteral("scope"));
    state->m_refreshToken = coder.decodeString(QStringLiteral("refreshToken"));
    state->m_needsTokenRefresh = coder.decodeBool(QStringLiteral("needsTokenRefresh")).value_or(false);
    return state;
}
