/*
 * Declares the session that signs fetcher requests with a fresh bearer token, its error domain and
 * codes, and its archive form. Pending requests live in one list guarded by a mutex, shared by
 * enqueue, settle and the stop and query calls. Delegate and fetcher service are held weakly under
 * the same mutex. Instances come from create or decodeWithCoder as shared pointers, since the
 * token and delegate callbacks capture shared_from_this.
 */
#pragma once

#include "KVSOdavu/KVSAuthSessionDelegate.h"
#include "KVSSessionFetcher/KVSFetcherAuthorizationProtocol.h"
#include "KVSSessionFetcher/KVSSessionFetcherServiceProtocol.h"
#include "Odavu/ODRAuthState.h"
#include "Odavu/ODRServiceConfiguration.h"

#include <QList>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

// An authorization state joined with who signed in; signs fetches with a fresh
// bearer token. Pending requests are kept under one lock that is never held while a
// delegate or a report runs.
class KVSAuthSession : public KVSFetcherAuthorizationProtocol, public std::enable_shared_from_this<KVSAuthSession> {
public:
    // The default name archive records the session under.
    static inline const QString className = QStringLiteral("KVSAuthSession");
    static inline const QString errorDomain = QStringLiteral("KVSAuthSessionErrorDomain");
    static inline const QString requestKey = QStringLiteral("request");
    // Raw values 0 and 1 are what errorCodeFromRaw accepts back.
    enum ErrorCode : qint64 { cannotAuthorizeRequest = 0, accessTokenEmptyForRequest = 1 };
    static std::optional<ErrorCode> errorCodeFromRaw(qint64 raw);
    static tavi::Error makeError(ErrorCode code, const tavi::net::UrlRequest &request);

    static std::shared_ptr<KVSAuthSession> create(std::shared_ptr<ODRAuthState> authState,
                                                  std::optional<QString> serviceProvider = std::nullopt,
                                                  std::optional<QString> userID = std::nullopt,
                                                  std::optional<QString> userEmail = std::nullopt,
                                                  std::optional<QString> userEmailIsVerified = std::nullopt);

    // The provider's authorization and token endpoints, on the hosts given.
    static ODRServiceConfiguration configurationForGoogle();

    const std::shared_ptr<ODRAuthState> &authState() const { return m_authState; }
    const std::optional<QString> &serviceProvider() const { return m_serviceProvider; }
    const std::optional<QString> &userID() const { return m_userID; }
    // Raw stored text, unlike userEmailIsVerified, which parses it as a flag.
    const std::optional<QString> &storedUserEmailIsVerified() const { return m_userEmailIsVerified; }
    bool userEmailIsVerified() const;
    // Keeps absence, whereas userEmail turns it into an empty string.
    std::optional<QString> userEmailValue() const { return m_userEmail; }

    void setDelegate(std::weak_ptr<KVSAuthSessionDelegate> delegate);
    std::shared_ptr<KVSAuthSessionDelegate> delegate() const;

    // KVSFetcherAuthorizationProtocol
    bool respondsToAuthorizeRequestDelegate() const override { return true; }
    void authorizeRequest(tavi::net::UrlRequest request, DidFinishSelector didFinish) override;
    bool respondsToAuthorizeRequestCompletion() const override { return true; }
    void authorizeRequestWithCompletion(tavi::net::UrlRequest request, CompletionHandler handler) override;
    // Drops every pending request; none of them is ever reported.
    void stopAuthorization() override;
    void stopAuthorizationForRequest(const tavi::net::UrlRequest &request) override;
    bool isAuthorizingRequest(const tavi::net::UrlRequest &request) const override;
    bool isAuthorizedRequest(const tavi::net::UrlRequest &request) const override;
    QString userEmail() const override { return m_userEmail.value_or(QString()); }
    // Forwards the auth state's own answer.
    std::optional<bool> canAuthorize() const override { return m_authState->isAuthorized(); }
    std::optional<bool> shouldAuthorizeAllRequests() const override { return m_shouldAuthorizeAllRequests.load(); }
    // Atomic, so it can be set from any thread; settle reads it once per batch.
    void setShouldAuthorizeAllRequests(bool value) override { m_shouldAuthorizeAllRequests = value; }
    bool respondsToFetcherService() const override { return true; }
    std::shared_ptr<KVSSessionFetcherServiceProtocol> fetcherService() const override;
    void setFetcherService(const std::shared_ptr<KVSSessionFetcherServiceProtocol> &service) override;
    // True when the state holds a refresh token: it is marked for refresh, so a retry
    // without the bearer header gets a fresh one. False when it cannot refresh.
    std::optional<bool> primeForRefresh() override;

    // `recordedClassName` is the name the archive records this object under.
    tavi::KeyedArchiveWriter archive(const QString &recordedClassName = className) const;
    // None without a usable "authState".
    static std::shared_ptr<KVSAuthSession> decodeWithCoder(const tavi::KeyedArchiveReader &coder);

private:
    // The tag type is private, so code outside the class cannot name it.
    struct Private {};

public:
    // Public only so make_shared inside create can reach it.
    KVSAuthSession(Private, std::shared_ptr<ODRAuthState> authState);

private:
    // One pending request: the request, its callback and any error gathered while settling it.
    struct AuthorizationArguments {
        tavi::net::UrlRequest request;
        std::variant<CompletionHandler, DidFinishSelector> callback;
        std::optional<tavi::Error> error;
    };

    void enqueue(AuthorizationArguments arguments);
    void settle(const std::optional<QString> &accessToken, const std::optional<tavi::Error> &error);
    void report(AuthorizationArguments entry);

    // Non-null for every session made by create, which refuses a null state.
    std::shared_ptr<ODRAuthState> m_authState;
    std::optional<QString> m_serviceProvider;
    std::optional<QString> m_userID;
    std::optional<QString> m_userEmail;
    std::optional<QString> m_userEmailIsVerified;
    std::atomic<bool> m_shouldAuthorizeAllRequests{false};

    // Guards the delegate, the fetcher service and the pending list; it is never held while
    // delegate code or a callback runs.
    mutable std::mutex m_mutex;
    std::weak_ptr<KVSAuthSessionDelegate> m_delegate;
    std::weak_ptr<KVSSessionFetcherServiceProtocol> m_fetcherService;
    // Kept in call order; settle empties it in one swap.
    QList<AuthorizationArguments> m_authorizationArgs;
};

namespace KVSOdavu {
using AuthSession = KVSAuthSession;
}
