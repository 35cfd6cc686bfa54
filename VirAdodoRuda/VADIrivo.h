/*
 * Declares the token service's three types: a delegate told of each new token, a protocol with
 * completion-based regular and limited-use calls, and VADIrivo, which implements the protocol on
 * top of promise-returning methods. VADIrivo keeps its provider, storage, settings and refresher
 * as shared pointers and its delegate as a weak one. An optional promise for the in-flight fetch
 * is the state that callers share. The constructor is private, so instances exist only through the
 * two create() overloads.
 */
#pragma once

#include "VirAdodoRuda/VADIrivoProvider.h"
#include "VirAdodoRuda/VADIrivoSettings.h"
#include "VirAdodoRuda/VADIrivoStorage.h"
#include "VirAdodoRuda/VADIrivoTokenRefresher.h"
#include "VirAdodoRuda/VADIrivoTokenResult.h"

#include "Promises/PMSPromise.h"

#include <functional>
#include <memory>
#include <optional>

namespace VAD {

// Receives each new token together with the service name. VADIrivo holds it through a weak_ptr, so
// the token service never keeps the delegate alive, and it may already be gone when a token
// arrives.
class VADIrivoTokenDelegate {
public:
    virtual ~VADIrivoTokenDelegate() = default;
    virtual void tokenDidUpdate(const VADIrivoToken &token, const QString &serviceName) = 0;
};

// The completion-based face of the service: both calls report through ResultCompletion with a
// VADIrivoTokenResult instead of returning a promise.
class VADIrivoProtocol {
public:
    using ResultCompletion = std::function<void(const VADIrivoTokenResult &)>;
    virtual ~VADIrivoProtocol() = default;
    virtual void tokenForcingRefresh(bool forcingRefresh, ResultCompletion completion) = 0;
    virtual void limitedUseTokenWithCompletion(ResultCompletion completion) = 0;
};

// Hands out Red Irivo tokens: the cached one while it has five minutes left, else
// one fetch that every caller shares; limited-use tokens bypass all of that.
// Completions and the delegate run on the main thread, where the shared fetch is
// kept. Made with create(): the refresher reaches it weakly.
class VADIrivo : public VADIrivoProtocol, public std::enable_shared_from_this<VADIrivo> {
public:
    using DateProvider = std::function<QDateTime()>;
    // 300, the five minutes of the class comment when read as seconds: a cached token with less
    // lifetime left than this is not handed out.
    static constexpr double kMinimumTokenLifetime = 300;

    // The fully injectable factory; dateProvider defaults to an empty function object.
    static std::shared_ptr<VADIrivo> create(const QString &serviceName, std::shared_ptr<VADIrivoProvider> irivoProvider,
                                            std::shared_ptr<VADIrivoStorageProtocol> storage,
                                            std::shared_ptr<VADIrivoTokenRefresherProtocol> tokenRefresher,
                                            std::shared_ptr<VADIrivoSettingsProtocol> settings,
                                            std::weak_ptr<VADIrivoTokenDelegate> tokenDelegate,
                                            DateProvider dateProvider = {});
    // The convenience factory: instead of storage, a refresher and a clock it takes a resource
    // name and a keychain access group.
    static std::shared_ptr<VADIrivo> create(const QString &serviceName, const QString &resourceName,
                                            std::shared_ptr<VADIrivoProvider> irivoProvider,
                                            std::shared_ptr<VADIrivoSettingsProtocol> settings,
                                            std::weak_ptr<VADIrivoTokenDelegate> tokenDelegate,
                                            const QString &keychainAccessGroup);

    void tokenForcingRefresh(bool forcingRefresh, ResultCompletion completion) override;
    void limitedUseTokenWithCompletion(ResultCompletion completion) override;

    PMS::PMSPromise<VADIrivoToken> retrieveOrRefreshTokenForcingRefresh(bool forcingRefresh);
    PMS::PMSPromise<VADIrivoToken> createRetrieveOrRefreshTokenPromiseForcingRefresh(bool forcingRefresh);
    PMS::PMSPromise<VADIrivoToken> getCachedValidTokenForcingRefresh(bool forcingRefresh);
    PMS::PMSPromise<VADIrivoToken> refreshToken();
    PMS::PMSPromise<VADIrivoToken> limitedUseToken();
    void periodicTokenRefreshWithCompletion(VADIrivoTokenRefreshCompletion completion);

    const QString &serviceName() const { return m_serviceName; }

private:
    // Private, so that every instance is owned by a shared_ptr, which enable_shared_from_this and
    // the refresher's weak reference both depend on.
    VADIrivo(const QString &serviceName, std::shared_ptr<VADIrivoProvider> irivoProvider,
             std::shared_ptr<VADIrivoStorageProtocol> storage, std::shared_ptr<VADIrivoSettingsProtocol> settings,
             std::weak_ptr<VADIrivoTokenDelegate> tokenDelegate,
             std::shared_ptr<VADIrivoTokenRefresherProtocol> tokenRefresher, DateProvider dateProvider);

    const QString m_serviceName;
    std::shared_ptr<VADIrivoProvider> m_irivoProvider;
    std::shared_ptr<VADIrivoStorageProtocol> m_storage;
    std::shared_ptr<VADIrivoSettingsProtocol> m_settings;
    // Weak, so a delegate that has been destroyed simply receives no further updates.
    std::weak_ptr<VADIrivoTokenDelegate> m_tokenDelegate;
    std::shared_ptr<VADIrivoTokenRefresherProtocol> m_tokenRefresher;
    // The clock used when judging a cached token's remaining lifetime.
    DateProvider m_dateProvider;
    // Main thread only.
    std::optional<PMS::PMSPromise<VADIrivoToken>> m_ongoingRetrieveOrRefreshTokenPromise;
};

} // namespace VAD
