#pragma once

#include "KVSOdavu/KVSAuthSession.h"
#include "Odavu/ODRAuthStateChangeDelegate.h"
#include "RiziriRuriDe/RRDConfiguration.h"
#include "RiziriRuriDe/RRDProfileData.h"
#include "RiziriRuriDe/RRDToken.h"

#include <QList>
#include <QStringList>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class ODRIDToken;
class QWidget;
class RRDSignInResult;

// The signed-in user: a view over the authorization state kept in its session, with
// tokens that follow every change of that state. Lives on the main thread.
class RRDGoogleUser : public ODRAuthStateChangeDelegate, public std::enable_shared_from_this<RRDGoogleUser> {
public:
    static inline const QString className = QStringLiteral("RRDGoogleUser");
    static constexpr std::chrono::seconds kMinimalTimeToExpire{60};

    using RefreshCompletion = std::function<void(std::shared_ptr<RRDGoogleUser>, std::optional<tavi::Error>)>;
    using AddScopesCompletion = std::function<void(std::shared_ptr<RRDSignInResult>, std::optional<tavi::Error>)>;

    static std::shared_ptr<RRDGoogleUser> create(std::shared_ptr<ODRAuthState> authState, RRDProfileDataPtr profile);

    std::shared_ptr<ODRAuthState> authState() const;
    RRDProfileDataPtr profile() const;
    RRDTokenPtr accessToken() const;
    RRDTokenPtr refreshToken() const;
    RRDTokenPtr idToken() const;
    std::shared_ptr<KVSAuthSession> fetcherAuthorizer() const { return m_fetcherAuthorizer; }

    std::optional<QString> userID() const;
    std::optional<QString> hostedDomain() const;
    std::optional<QStringList> grantedScopes() const;
    RRDConfigurationPtr configuration();

    void updateWithTokenResponse(const std::optional<ODRTokenResponse> &tokenResponse,
                                 const std::optional<ODRAuthorizationResponse> &authorizationResponse,
                                 RRDProfileDataPtr profile);
    void refreshTokensIfNeededWithCompletion(RefreshCompletion completion);
    // Forwards to the coordinator when this is its current user.
    void addScopes(const QStringList &scopes, QWidget *presentingWindow, AddScopesCompletion completion);

    void didChangeState(ODRAuthState &state) override;

    tavi::KeyedArchiveWriter archive() const;
    // Also reads the older layout that kept the state under "authentication".
    static std::shared_ptr<RRDGoogleUser> decodeWithCoder(const tavi::KeyedArchiveReader &coder);

private:
    struct Private {};

public:
    RRDGoogleUser(Private, std::shared_ptr<KVSAuthSession> session, RRDProfileDataPtr profile);

private:
    void updateTokensWithAuthState(ODRAuthState &state);
    std::optional<QVariantMap> idTokenClaims() const;
    // The held ID token, decoded; nothing without one or when it cannot be read.
    std::optional<ODRIDToken> decodedIdToken() const;

    mutable std::recursive_mutex m_mutex;
    RRDConfigurationPtr m_cachedConfiguration;
    std::mutex m_refreshMutex;
    QList<RefreshCompletion> m_tokenRefreshHandlerQueue;
    RRDProfileDataPtr m_profile;
    RRDTokenPtr m_accessToken;
    RRDTokenPtr m_refreshToken;
    RRDTokenPtr m_idToken;
    std::shared_ptr<KVSAuthSession> m_fetcherAuthorizer;
};

// The answer of an interactive sign-in.
class RRDSignInResult {
public:
    RRDSignInResult(std::shared_ptr<RRDGoogleUser> user, std::optional<QString> serverAuthCode)
        : m_user(std::move(user)),
          m_serverAuthCode(std::move(serverAuthCode))
    {
    }
    const std::shared_ptr<RRDGoogleUser> &user() const { return m_user; }
    const std::optional<QString> &serverAuthCode() const { return m_serverAuthCode; }

private:
    std::shared_ptr<RRDGoogleUser> m_user;
    std::optional<QString> m_serverAuthCode;
};
