#pragma once

#include "Tavi_Ruved/dictation/services/AuthManager.h"
#include "Tavi_Ruved/dictation/services/AuthSession.h"
#include "platform/core/AppConfig.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QWidget;
class RRDSignIn;

namespace tavi {

class AccountPreparation;
class GoogleSignOut;
class RemoteShortcutsTarget;
class SharedCompletion;
class ShortcutSettingsFetcher;

// The one owner of who is signed in: signs users up and in against the identity
// service, keeps the identity token fresh, restores the session at launch and signs
// out. The refresh token, e-mail and user id live in the keychain only; what was last
// read from or written to it is kept in memory so the synchronous reads stay
// synchronous. Keychain writes run in the background: no caller waits for one.
//
// Every failure is thrown as a std::exception whose what() is the text to show
// (AuthError, the store's and the document client's own errors).
class AuthManager : public engine::AuthManager {
    Q_OBJECT
    Q_PROPERTY(bool isRefreshing READ isRefreshing NOTIFY isRefreshingChanged)
public:
    static constexpr std::chrono::seconds kRefreshMargin{90};
    static constexpr std::chrono::seconds kDefaultTokenLifetime{3600};
    static constexpr std::chrono::milliseconds kRequestTimeout = std::chrono::seconds(60);

    static inline const QString refreshTokenAccount = QStringLiteral("zuvaroda.refreshToken");
    static inline const QString emailAccount = QStringLiteral("zuvaroda.email");
    static inline const QString uidAccount = QStringLiteral("zuvaroda.uid");
    static inline const QString appleStateAccount = QStringLiteral("apple.web.state");
    static inline const QString appleVerifierAccount = QStringLiteral("apple.web.verifier");

    // Where the identity platform's services are. A setting whose error is set makes
    // its requests fail as unreachable (the error is logged).
    struct Endpoints {
        config::UrlSetting identityUrl;
        config::UrlSetting secureTokenUrl;
        config::UrlSetting functionsUrl;
        config::UrlSetting appleSignInPageUrl;
        QString apiKey;
        // The OAuth client the Google sign-in runs for.
        QString googleClientId;

        static Endpoints fromConfig();
    };

    struct Options {
        std::chrono::milliseconds requestTimeout = kRequestTimeout;
        // The wall clock that expiries are measured on; the current time when empty.
        std::function<QDateTime()> now;
        // Opens the browser sign-in page; the desktop's URL handler when empty.
        std::function<bool(const QUrl &)> openBrowser;
        // The window a Google sign-in is shown over; the active window, else the first
        // visible top-level window, when empty.
        std::function<QWidget *()> presentingWindow;
        // The Google sign-in coordinator (not owned); the shared one when null.
        RRDSignIn *googleSignIn = nullptr;
    };

    // The configured peers, with a network manager of its own.
    explicit AuthManager(QObject *parent = nullptr);
    // The network manager is not owned and must outlive the manager.
    AuthManager(Endpoints endpoints, QNetworkAccessManager *network, Options options, QObject *parent = nullptr);
    ~AuthManager() override;

    // The neighbours a sign-in completes through. Each is optional (its step is skipped
    // while it is missing), not owned, and must outlive the manager.
    void setAccountPreparation(AccountPreparation *preparation) { m_preparation = preparation; }
    void setShortcutSettingsFetcher(ShortcutSettingsFetcher *fetcher) { m_shortcutFetcher = fetcher; }
    void setShortcutsTarget(RemoteShortcutsTarget *target) { m_shortcutsTarget = target; }
    void setGoogleSignOut(GoogleSignOut *googleSignOut);

    // engine::AuthManager
    std::optional<AuthSession> session() const override { return m_session; }
    std::optional<QString> currentUID() const override;
    QCoro::Task<QString> validIDToken() override;
    void refreshIfNeeded() override;
    void restoreSession() override;
    QCoro::Task<> handleAppleCallback(QUrl url) override;

    std::optional<QString> currentEmail() const;
    bool isRefreshing() const { return m_refresh != nullptr; }

    // Whether the launch read of the stored items has finished; until then the
    // synchronous reads see nothing stored.
    bool storedItemsLoaded() const;
    QCoro::Task<> waitForStoredItems();

    // Buys a new identity token. A refresh already running is joined rather than
    // repeated. A refresh that ends after a sign-out or another sign-in is dropped.
    QCoro::Task<> refreshSession(QString refreshToken, bool activateAccount);
    // Completes a sign-in from the identity service's answer.
    QCoro::Task<> storeSession(QJsonObject answer, QString fallbackEmail);
    void signOut();

    QCoro::Task<QJsonObject> postIdentityJSON(QUrl url, QJsonObject body);
    QCoro::Task<> signInWithPassword(QString email, QString password);
    QCoro::Task<> signUp(QString email, QString password);
    QCoro::Task<> sendVerificationEmail(QString idToken);
    QCoro::Task<> sendPasswordReset(QString email);
    QCoro::Task<> signInWithCustomToken(QString token, QString fallbackEmail);

    static inline const QString googleProviderId = QStringLiteral("google.com");
    // The address the identity service is told the provider's answer came back to; never opened.
    static inline const QString idpRequestUri = QStringLiteral("http://localhost");
    // Runs the Google sign-in in the browser, then signs in to the identity service
    // with its tokens. A cancelled or failed Google step throws GoogleSignInFailure;
    // a sign-in that cannot start throws its reason as AuthError.
    QCoro::Task<> signInWithGoogle();
    QCoro::Task<> signInWithIdp(QString providerId, QString idToken, QString accessToken);

    // Opens the browser sign-in page; the sign-in ends in handleAppleCallback().
    void startAppleSignIn();
    QCoro::Task<QJsonObject> exchangeAppleCode(QString functionName, QJsonObject data);

    // "accounts:<method>" on the identity service, with the API key.
    QUrl identityEndpoint(const QString &method) const;

    // Trimmed of white space and line ends at both ends, then lower case.
    static QString normalizedEmail(const QString &email);

Q_SIGNALS:
    void isRefreshingChanged();
    void storedItemsReady();

private:
    struct StoredItem {
        std::optional<QString> value;
        bool writtenSinceLoad = false;
    };
    struct Transfer {
        bool reachedServer = false;
        std::optional<int> status;
        QByteArray body;
    };
    enum class Completion { refresh, signIn };

    QDateTime now() const;
    bool needsRefresh(const AuthSession &session) const;
    QNetworkRequest request(const QUrl &url, const QByteArray &contentType) const;
    QCoro::Task<Transfer> post(QNetworkRequest request, QByteArray body);
    QCoro::Task<> performRefresh(QString refreshToken, bool activateAccount, quint64 generation);
    QCoro::Task<> completeSession(AuthSession session, Completion kind, std::optional<double> lifetimeAtPublish,
                                  quint64 generation);
    QCoro::Task<> restoreStoredSession();
    void startLoadingStoredItems();
    QCoro::Task<> loadStoredItems(std::shared_ptr<SharedCompletion> done);
    QCoro::Task<> finishAppleSignIn(QString code, QString verifier);
    void publish(const AuthSession &session);
    void endSessionEpoch();
    void remember(StoredItem &item, const QString &key, std::optional<QString> value);
    void forgetAppleAttempt();

    Endpoints m_endpoints;
    QPointer<QNetworkAccessManager> m_network;
    Options m_options;
    AccountPreparation *m_preparation = nullptr;
    ShortcutSettingsFetcher *m_shortcutFetcher = nullptr;
    RemoteShortcutsTarget *m_shortcutsTarget = nullptr;
    std::unique_ptr<GoogleSignOut> m_noGoogleSignOut;
    GoogleSignOut *m_googleSignOut = nullptr;

    std::optional<AuthSession> m_session;
    // Grows at every sign-out and sign-in; a refresh started under an older value is
    // not published.
    quint64 m_generation = 0;
    std::shared_ptr<SharedCompletion> m_refresh;
    std::shared_ptr<SharedCompletion> m_load;
    StoredItem m_refreshToken;
    StoredItem m_email;
    StoredItem m_uid;
    // States of browser sign-ins whose callback already passed the check.
    QSet<QString> m_consumedAppleStates;
};

} // namespace tavi
