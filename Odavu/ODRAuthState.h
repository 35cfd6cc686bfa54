#pragma once

#include "Odavu/ODRAuthStateChangeDelegate.h"
#include "Odavu/ODRAuthStateErrorDelegate.h"
#include "Odavu/ODRAuthStatePendingAction.h"
#include "Odavu/ODRAuthorizationResponse.h"
#include "Odavu/ODRExternalUserAgent.h"
#include "Odavu/ODRRegistrationResponse.h"
#include "Odavu/ODRTokenResponse.h"

#include <QList>

class QWidget;

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

// The record of one client's authorization: its last responses, refresh token,
// scope and the error that made it unusable; hands out fresh tokens, refreshing
// once for however many callers ask meanwhile. Every field is read and written
// under one lock, which is never held while a delegate or action runs.
class ODRAuthState : public std::enable_shared_from_this<ODRAuthState> {
public:
    static inline const QString className = QStringLiteral("ODRAuthState");
    // An access token expiring within this margin is refreshed first.
    static constexpr std::chrono::seconds kExpiryTimeTolerance{60};

    using Callback = std::function<void(std::shared_ptr<ODRAuthState>, std::optional<tavi::Error>)>;
    using Action = ODRAuthStatePendingAction::Action;

    static std::shared_ptr<ODRAuthState>
    create(const std::optional<ODRAuthorizationResponse> &authorizationResponse,
           const std::optional<ODRTokenResponse> &tokenResponse = std::nullopt,
           const std::optional<ODRRegistrationResponse> &registrationResponse = std::nullopt);
    static std::shared_ptr<ODRAuthState> create(const ODRRegistrationResponse &registrationResponse);

    // Presents the request; a "code" response is exchanged for tokens before the callback.
    static std::shared_ptr<ODRExternalUserAgentSession>
    authStateByPresentingAuthorizationRequest(const ODRAuthorizationRequest &request,
                                              std::shared_ptr<ODRExternalUserAgent> externalUserAgent,
                                              Callback callback);

    static std::shared_ptr<ODRExternalUserAgentSession>
    authStateByPresentingAuthorizationRequest(const ODRAuthorizationRequest &request, QWidget *presentingWindow,
                                              Callback callback, bool prefersEphemeralSession = false);

    std::optional<QString> refreshToken() const;
    std::optional<QString> scope() const;
    std::optional<ODRAuthorizationResponse> lastAuthorizationResponse() const;
    std::optional<ODRTokenResponse> lastTokenResponse() const;
    std::optional<ODRRegistrationResponse> lastRegistrationResponse() const;
    std::optional<tavi::Error> authorizationError() const;
    std::optional<QString> accessToken() const;
    std::optional<QString> tokenType() const;
    std::optional<QDateTime> accessTokenExpirationDate() const;
    std::optional<QString> idToken() const;
    bool isAuthorized() const;

    void setStateChangeDelegate(std::weak_ptr<ODRAuthStateChangeDelegate> delegate);
    void setErrorDelegate(std::weak_ptr<ODRAuthStateErrorDelegate> delegate);

    void updateWithAuthorizationResponse(const std::optional<ODRAuthorizationResponse> &response,
                                         const std::optional<tavi::Error> &error);
    void updateWithTokenResponse(const std::optional<ODRTokenResponse> &response,
                                 const std::optional<tavi::Error> &error);
    void updateWithRegistrationResponse(const ODRRegistrationResponse &response);
    void updateWithAuthorizationError(const tavi::Error &error);

    // Throws ODRException without a refresh token.
    ODRTokenRequest tokenRefreshRequest(const QVariantMap &additionalParameters = {},
                                        const QVariantMap &additionalHeaders = {}) const;
    void setNeedsTokenRefresh();

    // `action` runs later on the thread of `dispatchQueue` (the main thread when null).
    void performActionWithFreshTokens(Action action, const QVariantMap &additionalRefreshParameters = {},
                                      QObject *dispatchQueue = nullptr);

    QString description() const;

    tavi::KeyedArchiveWriter archive() const;
    static std::shared_ptr<ODRAuthState> decodeWithCoder(const tavi::KeyedArchiveReader &coder);

private:
    struct Private {};

public:
    explicit ODRAuthState(Private) {}

private:
    static ODRTokenRequest refreshRequest(const QString &refreshToken, const ODRAuthorizationResponse &authorization,
                                          const QVariantMap &additionalParameters,
                                          const QVariantMap &additionalHeaders);
    // Answers every action waiting for the refresh under way, and ends it.
    void finishRefresh(const std::optional<tavi::Error> &error);
    bool isTokenFreshLocked() const;
    std::optional<QString> accessTokenLocked() const;
    std::optional<QString> idTokenLocked() const;
    bool isAuthorizedLocked() const;
    void notifyStateChanged();
    static void dispatch(QObject *queue, std::function<void()> fn);

    mutable std::mutex m_mutex;
    std::optional<QList<ODRAuthStatePendingAction>> m_pendingActions;
    bool m_needsTokenRefresh = false;
    std::optional<QString> m_refreshToken;
    std::optional<QString> m_scope;
    std::optional<ODRAuthorizationResponse> m_lastAuthorizationResponse;
    std::optional<ODRTokenResponse> m_lastTokenResponse;
    std::optional<ODRRegistrationResponse> m_lastRegistrationResponse;
    std::optional<tavi::Error> m_authorizationError;
    std::weak_ptr<ODRAuthStateChangeDelegate> m_stateChangeDelegate;
    std::weak_ptr<ODRAuthStateErrorDelegate> m_errorDelegate;
};
