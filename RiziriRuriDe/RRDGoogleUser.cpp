/*
 * Holds a signed-in user's profile, an auth session wrapping the auth state, and the tokens
 * derived from that state. The user is the state's change delegate, so state changes rebuild the
 * tokens under m_mutex. A token refresh queues concurrent callers behind one request and answers
 * them all on the main thread. The configuration is worked out once and cached. Archives hold the
 * profile and the auth state, and decoding also reads an older layout nested under
 * "authentication".
 */
#include "RiziriRuriDe/RRDGoogleUser.h"

#include "Odavu/ODRArchiveHelpers.h"
#include "Odavu/ODRAuthorizationService.h"
#include "Odavu/ODRClock.h"
#include "Odavu/ODRErrorUtilities.h"
#include "Odavu/ODRIDToken.h"
#include "RiziriRuriDe/RRDSignInPreferences.h"

namespace {

// A missing token, or one with no expiry date, counts as expiring and so forces a refresh. For
// example, with a margin of 60 s, an expiry 45 s away gives 45 < 60, which is true.
bool expiresWithin(const RRDTokenPtr &token, std::chrono::seconds margin)
{
    if (!token || !token->expirationDate())
        return true;
    return ODRClock::now().secsTo(*token->expirationDate()) < margin.count();
}

// An equal fresh token keeps the existing object, so the pointer changes only on a real change. A
// null on either side always replaces, so a null fresh token clears the held one.
void replaceIfChanged(RRDTokenPtr &held, RRDTokenPtr fresh)
{
    if (!held || !fresh || !held->isEqualToToken(*fresh))
        held = std::move(fresh);
}

} // namespace

RRDGoogleUser::RRDGoogleUser(Private, std::shared_ptr<KVSAuthSession> session, RRDProfileDataPtr profile)
    : m_profile(std::move(profile)),
      m_fetcherAuthorizer(std::move(session))
{
}

// Returns null without an auth state. The user becomes the state's delegate before the tokens are
// first read, so later changes keep them current.
std::shared_ptr<RRDGoogleUser> RRDGoogleUser::create(std::shared_ptr<ODRAuthState> authState, RRDProfileDataPtr profile)
{
    if (!authState)
        return nullptr;
    auto user = std::make_shared<RRDGoogleUser>(Private{}, KVSAuthSession::create(authState), std::move(profile));
    authState->setStateChangeDelegate(user);
    user->updateTokensWithAuthState(*authState);
    return user;
}

std::shared_ptr<ODRAuthState> RRDGoogleUser::authState() const
{
    return m_fetcherAuthorizer->authState();
}

RRDProfileDataPtr RRDGoogleUser::profile() const
{
    std::lock_guard lock(m_mutex);
    return m_profile;
}

RRDTokenPtr RRDGoogleUser::accessToken() const
{
    std::lock_guard lock(m_mutex);
    return m_accessToken;
}

RRDTokenPtr RRDGoogleUser::refreshToken() const
{
    std::lock_guard lock(m_mutex);
    return m_refreshToken;
}

RRDTokenPtr RRDGoogleUser::idToken() const
{
    std::lock_guard lock(m_mutex);
    return m_idToken;
}

void RRDGoogleUser::updateTokensWithAuthState(ODRAuthState &state)
{
    // The tokens are built outside the lock, and only the swap into the members is guarded. The
    // access token and its expiry come from the last token response; the refresh token comes from
    // the state itself.
    const auto tokenResponse = state.lastTokenResponse();
    RRDTokenPtr access =
        std::make_shared<const RRDToken>(tokenResponse ? tokenResponse->accessToken() : std::nullopt,
                                         tokenResponse ? tokenResponse->accessTokenExpirationDate() : std::nullopt);
    RRDTokenPtr refresh = std::make_shared<const RRDToken>(state.refreshToken(), std::nullopt);
    RRDTokenPtr id;
    // An ID token whose string does not decode is still stored, only without an expiry.
    if (tokenResponse && tokenResponse->idToken()) {
        const auto decoded = ODRIDToken::fromIDTokenString(*tokenResponse->idToken());
        id = std::make_shared<const RRDToken>(tokenResponse->idToken(),
                                              decoded ? std::optional<QDateTime>(decoded->expiresAt()) : std::nullopt);
    }
    std::lock_guard lock(m_mutex);
    replaceIfChanged(m_accessToken, access);
    replaceIfChanged(m_refreshToken, refresh);
    if (id || m_idToken)
        replaceIfChanged(m_idToken, id);
}

void RRDGoogleUser::didChangeState(ODRAuthState &state)
{
    updateTokensWithAuthState(state);
}

std::optional<ODRIDToken> RRDGoogleUser::decodedIdToken() const
{
    const auto token = idToken();
    if (!token)
        return std::nullopt;
    return ODRIDToken::fromIDTokenString(token->tokenString());
}

std::optional<QVariantMap> RRDGoogleUser::idTokenClaims() const
{
    const auto decoded = decodedIdToken();
    if (!decoded)
        return std::nullopt;
    return decoded->claims();
}

std::optional<QString> RRDGoogleUser::userID() const
{
    const auto decoded = decodedIdToken();
    if (!decoded)
        return std::nullopt;
    return decoded->subject();
}

std::optional<QString> RRDGoogleUser::hostedDomain() const
{
    const auto claims = idTokenClaims();
    // Only a present "hd" claim counts, and its value is converted with toString.
    if (!claims || !claims->contains(QStringLiteral("hd")))
        return std::nullopt;
    return claims->value(QStringLiteral("hd")).toString();
}

std::optional<QStringList> RRDGoogleUser::grantedScopes() const
{
    const auto response = authState()->lastTokenResponse();
    if (!response || !response->scope())
        return std::nullopt;
    // Splits on single spaces after trimming, skipping empty parts. For example, " openid  email "
    // gives ["openid", "email"].
    return response->scope()->trimmed().split(u' ', Qt::SkipEmptyParts);
}

RRDConfigurationPtr RRDGoogleUser::configuration()
{
    std::lock_guard lock(m_mutex);
    // Worked out once under the lock and kept from then on, so later token responses do not change
    // it. The client id comes from the last authorization request, or is empty without one. The
    // audience and the openid.realm come from the token request's extra parameters, and the hosted
    // domain comes from the ID token.
    if (!m_cachedConfiguration) {
        const auto state = authState();
        const auto authorization = state->lastAuthorizationResponse();
        const auto token = state->lastTokenResponse();
        const auto parameter = [&](const QString &key) -> std::optional<QString> {
            if (!token || !token->request().additionalParameters().contains(key))
                return std::nullopt;
            return token->request().additionalParameters().value(key).toString();
        };
        m_cachedConfiguration = RRDConfiguration::create(
            authorization ? authorization->request().clientID() : QString(), parameter(QStringLiteral("audience")),
            hostedDomain(), parameter(QStringLiteral("openid.realm")));
    }
    return m_cachedConfiguration;
}

void RRDGoogleUser::updateWithTokenResponse(const std::optional<ODRTokenResponse> &tokenResponse,
                                            const std::optional<ODRAuthorizationResponse> &authorizationResponse,
                                            RRDProfileDataPtr profile)
{
    std::lock_guard lock(m_mutex);
    m_profile = std::move(profile);
    const auto state = authState();
    // The authorization response is applied while no delegate is attached, so no change
    // notification from that update reaches this user. Only the token update after it runs with
    // the user attached again.
    state->setStateChangeDelegate({});
    state->updateWithAuthorizationResponse(authorizationResponse, std::nullopt);
    state->setStateChangeDelegate(weak_from_this());
    state->updateWithTokenResponse(tokenResponse, std::nullopt);
}

void RRDGoogleUser::refreshTokensIfNeededWithCompletion(RefreshCompletion completion)
{
    auto self = shared_from_this();
    // No refresh happens when the access token has margin left and the ID token is either absent
    // or also has margin left. The completion is still posted through dispatchToMain with no
    // error.
    if (!expiresWithin(accessToken(), kMinimalTimeToExpire) &&
        (!idToken() || !expiresWithin(idToken(), kMinimalTimeToExpire))) {
        ODRAuthorizationService::dispatchToMain([self, completion] {
            if (completion)
                completion(self, std::nullopt);
        });
        return;
    }
    {
        // Only the first caller starts a request. Callers that arrive while it is running just
        // join the queue, and the same finish answers them all.
        std::lock_guard lock(m_refreshMutex);
        m_tokenRefreshHandlerQueue.append(std::move(completion));
        if (m_tokenRefreshHandlerQueue.size() > 1)
            return;
    }
    const auto state = authState();
    const auto lastToken = state->lastTokenResponse();
    // The parameters of the last token request are reused, with the version and environment tags
    // added or overwritten.
    QVariantMap parameters = lastToken ? lastToken->request().additionalParameters() : QVariantMap();
    parameters.insert(RRDSignInPreferences::versionParameter, RRDSignInPreferences::versionTag());
    parameters.insert(RRDSignInPreferences::environmentParameter, RRDSignInPreferences::environmentTag());

    // Swaps the waiting handlers out under the lock, then posts each one to the main thread. On
    // error each handler gets a null user and the error; on success it gets the user and no error.
    const auto finish = [self](std::optional<tavi::Error> error) {
        QList<RefreshCompletion> handlers;
        {
            std::lock_guard lock(self->m_refreshMutex);
            handlers.swap(self->m_tokenRefreshHandlerQueue);
        }
        for (const auto &handler : handlers) {
            ODRAuthorizationService::dispatchToMain([self, handler, error] {
                if (handler)
                    handler(error ? nullptr : self, error);
            });
        }
    };
    std::optional<ODRTokenRequest> request;
    // Any std::exception while building the request is reported to every waiting handler as a
    // token-refresh error, and no request is sent.
    try {
        request = state->tokenRefreshRequest(parameters);
    } catch (const std::exception &) {
        finish(ODRErrorUtilities::errorWithCode(
            ODRGeneralErrorTokenRefresh, std::nullopt,
            QStringLiteral("Unable to refresh expired token without a refresh token.")));
        return;
    }
    ODRAuthorizationService::performTokenRequest(
        *request, state->lastAuthorizationResponse(),
        [self, state, finish](std::optional<ODRTokenResponse> response, std::optional<tavi::Error> error) {
            // A response updates the state. An error in the OAuth token domain is recorded on the
            // state as an authorization error, while other errors leave the state untouched.
            // Handlers get the error only when no response came.
            if (response)
                state->updateWithTokenResponse(response, std::nullopt);
            else if (error && error->domain == ODRErrorDomainOAuthToken)
                state->updateWithAuthorizationError(*error);
            finish(response ? std::nullopt : error);
        });
}

tavi::KeyedArchiveWriter RRDGoogleUser::archive() const
{
    tavi::KeyedArchiveWriter coder(className);
    const auto p = profile();
    coder.encodeObject(QStringLiteral("profileData"),
                       p ? std::optional<tavi::KeyedArchiveWriter>(p->archive()) : std::nullopt);
    coder.encodeObject(QStringLiteral("authState"), authState()->archive());
    return coder;
}

std::shared_ptr<RRDGoogleUser> RRDGoogleUser::decodeWithCoder(const tavi::KeyedArchiveReader &coder)
{
    const auto profile = ODRArchiveHelpers::decodeNested<RRDProfileData>(coder, QStringLiteral("profileData"));
    std::shared_ptr<ODRAuthState> state;
    // An archive with "authState" at the top level is read directly; otherwise the state is taken
    // from the older "authentication" object of class RRDAuthentication. A missing or undecodable
    // state stays null, and create() then returns null.
    if (coder.containsValueForKey(QStringLiteral("authState"))) {
        state = ODRArchiveHelpers::decodeNested<ODRAuthState>(coder, QStringLiteral("authState"));
    } else if (const auto legacy =
                   coder.decodeObject(QStringLiteral("authentication"), {QStringLiteral("RRDAuthentication")})) {
        state = ODRArchiveHelpers::decodeNested<ODRAuthState>(*legacy, QStringLiteral("authState"));
    }
    return create(std::move(state), profile);
}
