/*
 * Hands out Irivo tokens from a provider and caches them. A normal request returns the stored
 * token when enough lifetime is left; otherwise it asks the provider, saves the result, reports
 * the success to the refresher and tells the delegate. Requests that overlap share one in-flight
 * promise, which is cleared once it settles. Limited-use tokens skip the cache, the sharing and
 * the bookkeeping. The refresher's periodic callbacks go through the same shared non-forced path.
 */
#include "VirAdodoRuda/VADIrivo.h"

#include "VirAdodoRuda/VADIrivoErrorUtil.h"

namespace VAD {

using PMS::PMSPromise;
using PMS::PMSResolution;
using tavi::Error;
using TokenPromise = PMSPromise<VADIrivoToken>;

std::shared_ptr<VADIrivo> VADIrivo::create(const QString &serviceName, std::shared_ptr<VADIrivoProvider> irivoProvider,
                                           std::shared_ptr<VADIrivoStorageProtocol> storage,
                                           std::shared_ptr<VADIrivoTokenRefresherProtocol> tokenRefresher,
                                           std::shared_ptr<VADIrivoSettingsProtocol> settings,
                                           std::weak_ptr<VADIrivoTokenDelegate> tokenDelegate,
                                           DateProvider dateProvider)
{
    std::shared_ptr<VADIrivo> irivo(new VADIrivo(serviceName, std::move(irivoProvider), std::move(storage),
                                                 std::move(settings), std::move(tokenDelegate), tokenRefresher,
                                                 std::move(dateProvider)));
    // The handler holds only a weak reference because this object owns the refresher; a strong
    // capture would keep both alive forever.
    std::weak_ptr<VADIrivo> weak = irivo;
    // Setting the handler may start the first refresh at once.
    tokenRefresher->setTokenRefreshHandler([weak](VADIrivoTokenRefreshCompletion completion) {
        if (auto self = weak.lock())
            self->periodicTokenRefreshWithCompletion(std::move(completion));
    });
    return irivo;
}

std::shared_ptr<VADIrivo> VADIrivo::create(const QString &serviceName, const QString &resourceName,
                                           std::shared_ptr<VADIrivoProvider> irivoProvider,
                                           std::shared_ptr<VADIrivoSettingsProtocol> settings,
                                           std::weak_ptr<VADIrivoTokenDelegate> tokenDelegate,
                                           const QString &keychainAccessGroup)
{
    // The refresher starts from a "never refreshed" result.
    auto refresher =
        std::make_shared<VADIrivoTokenRefresher>(VADIrivoTokenRefreshResult::initWithStatusNever(), settings);
    // For service "S" and resource "R" the storage key is "irivo_token.S.R".
    auto storage = std::make_shared<VADIrivoStorage>(QStringLiteral("irivo_token.%1.%2").arg(serviceName, resourceName),
                                                     keychainAccessGroup);
    return create(serviceName, std::move(irivoProvider), std::move(storage), std::move(refresher), std::move(settings),
                  std::move(tokenDelegate));
}

VADIrivo::VADIrivo(const QString &serviceName, std::shared_ptr<VADIrivoProvider> irivoProvider,
                   std::shared_ptr<VADIrivoStorageProtocol> storage, std::shared_ptr<VADIrivoSettingsProtocol> settings,
                   std::weak_ptr<VADIrivoTokenDelegate> tokenDelegate,
                   std::shared_ptr<VADIrivoTokenRefresherProtocol> tokenRefresher, DateProvider dateProvider)
    : m_serviceName(serviceName),
      m_irivoProvider(std::move(irivoProvider)),
      m_storage(std::move(storage)),
      m_settings(std::move(settings)),
      m_tokenDelegate(std::move(tokenDelegate)),
      m_tokenRefresher(std::move(tokenRefresher)),
      m_dateProvider(dateProvider ? std::move(dateProvider) : [] { return QDateTime::currentDateTimeUtc(); })
{
}

void VADIrivo::tokenForcingRefresh(bool forcingRefresh, ResultCompletion completion)
{
    // Storage and provider failures both end up in catch_, so the completion always receives a
    // result wrapping either a token or an error.
    retrieveOrRefreshTokenForcingRefresh(forcingRefresh)
        .then([completion](const VADIrivoToken &token) { completion(VADIrivoTokenResult(token)); })
        .catch_([completion](const Error &error) { completion(VADIrivoTokenResult(error)); });
}

void VADIrivo::limitedUseTokenWithCompletion(ResultCompletion completion)
{
    limitedUseToken()
        .then([completion](const VADIrivoToken &token) { completion(VADIrivoTokenResult(token)); })
        .catch_([completion](const Error &error) { completion(VADIrivoTokenResult(error)); });
}

TokenPromise VADIrivo::retrieveOrRefreshTokenForcingRefresh(bool forcingRefresh)
{
    auto self = shared_from_this();
    return TokenPromise::do_([self, forcingRefresh] {
        // While a promise is in flight, later callers get that same promise whatever
        // forcingRefresh they passed, so a forced call that joins a non-forced one can get the
        // cached token.
        if (!self->m_ongoingRetrieveOrRefreshTokenPromise) {
            std::weak_ptr<VADIrivo> weak = self;
            // Both branches clear the slot once the promise settles, so the next call after
            // success or failure starts a new sequence; the weak capture keeps the stored promise
            // from owning this object.
            auto shared = self->createRetrieveOrRefreshTokenPromiseForcingRefresh(forcingRefresh)
                              .then([weak](const VADIrivoToken &token) {
                                  if (auto s = weak.lock())
                                      s->m_ongoingRetrieveOrRefreshTokenPromise.reset();
                                  return token;
                              })
                              .recover([weak](const Error &error) {
                                  if (auto s = weak.lock())
                                      s->m_ongoingRetrieveOrRefreshTokenPromise.reset();
                                  return PMSResolution<VADIrivoToken>(error);
                              });
            self->m_ongoingRetrieveOrRefreshTokenPromise = shared;
        }
        return *self->m_ongoingRetrieveOrRefreshTokenPromise;
    });
}

TokenPromise VADIrivo::createRetrieveOrRefreshTokenPromiseForcingRefresh(bool forcingRefresh)
{
    auto self = shared_from_this();
    // Every cache failure leads to the provider (not found, expired, forced, or a storage error).
    return getCachedValidTokenForcingRefresh(forcingRefresh).recover([self](const Error &) {
        return self->refreshToken();
    });
}

TokenPromise VADIrivo::getCachedValidTokenForcingRefresh(bool forcingRefresh)
{
    // Forcing skips storage entirely by faking a cache miss.
    if (forcingRefresh)
        return TokenPromise::resolvedWith(VADIrivoErrorUtil::cachedTokenNotFound());
    auto self = shared_from_this();
    return m_storage->getToken().then([self](const std::optional<VADIrivoToken> &token) {
        if (!token)
            return PMSResolution<VADIrivoToken>(VADIrivoErrorUtil::cachedTokenNotFound());
        // The milliseconds are divided as doubles to keep fractions; a token expiring 90 500 ms
        // from now gives 90.5 s, and anything below kMinimumTokenLifetime counts as expired.
        const double secondsLeft = double(self->m_dateProvider().msecsTo(token->expirationDate())) / 1000.0;
        if (secondsLeft < kMinimumTokenLifetime)
            return PMSResolution<VADIrivoToken>(VADIrivoErrorUtil::cachedTokenExpired());
        return PMSResolution<VADIrivoToken>(*token);
    });
}

TokenPromise VADIrivo::refreshToken()
{
    auto self = shared_from_this();
    auto provider = m_irivoProvider;
    return TokenPromise::wrapObjectOrErrorCompletion([provider](auto handler) {
               provider->getTokenWithCompletion(
                   [handler](std::optional<VADIrivoToken> token, std::optional<Error> error) {
                       // A provider that reports neither token nor error is turned into a failure;
                       // the placeholder only fills the object slot when the token is missing.
                       if (!error && !token)
                           error = VADIrivoErrorUtil::errorWithFailureReason(QStringLiteral("No token."));
                       handler(token.value_or(VADIrivoTokenResult::placeholderToken()), error);
                   });
           })
        .then([self](const VADIrivoToken &token) {
            // The token is returned only after the storage write succeeds; if the write fails the
            // whole refresh fails, and neither the refresher nor the delegate hears of it.
            return self->m_storage->setToken(token).then(
                [token](const std::optional<VADIrivoToken> &) { return token; });
        })
        .then([self](const VADIrivoToken &token) {
            // The refresher records a success together with the token's expiration and receipt
            // dates.
            self->m_tokenRefresher->updateWithRefreshResult(
                VADIrivoTokenRefreshResult::initWithStatusSuccessAndExpirationDate(token.expirationDate(),
                                                                                   token.receivedAtDate()));
            // The delegate is held weakly and is told only if it still exists.
            if (auto delegate = self->m_tokenDelegate.lock())
                delegate->tokenDidUpdate(token, self->m_serviceName);
            return token;
        });
}

// Limited-use tokens are never cached, stored, shared between callers or reported to the refresher
// or delegate.
TokenPromise VADIrivo::limitedUseToken()
{
    auto provider = m_irivoProvider;
    return TokenPromise::wrapObjectOrErrorCompletion([provider](auto handler) {
        provider->getLimitedUseTokenWithCompletion(
            [handler](std::optional<VADIrivoToken> token, std::optional<Error> error) {
                if (!error && !token)
                    error = VADIrivoErrorUtil::errorWithFailureReason(QStringLiteral("No token."));
                handler(token.value_or(VADIrivoTokenResult::placeholderToken()), error);
            });
    });
}

void VADIrivo::periodicTokenRefreshWithCompletion(VADIrivoTokenRefreshCompletion completion)
{
    // Uses the non-forced path, so a stored token with enough lifetime counts as success without
    // calling the provider; any error becomes a plain failure result with no error attached.
    retrieveOrRefreshTokenForcingRefresh(false)
        .then([completion](const VADIrivoToken &token) {
            completion(VADIrivoTokenRefreshResult::initWithStatusSuccessAndExpirationDate(token.expirationDate(),
                                                                                          token.receivedAtDate()));
        })
        .catch_([completion](const Error &) { completion(VADIrivoTokenRefreshResult::initWithStatusFailure()); });
}

} // namespace VAD
