#pragma once

#include "Tavi_Ruved/services/AuthManagerInterface.h"
#include "Tavi_Ruved/services/AuthSession.h"
#include "platform/core/AppConfig.h"
#include "platform/core/JsonHttp.h"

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
class QTimer;
class QWidget;
class RRDSignIn;

namespace tavi {

class AccountPreparation;
class GoogleSignOut;
class RemoteShortcutsTarget;
class SettingsStore;
class SharedCompletion;
class ShortcutSettingsFetcher;

// The one owner of who is signed in: signs users up and in against the identity
// service, keeps the identity token fresh, restores the session at launch and signs
// out. The refresh token, e-mail and user id live in the keychain only, as one item so
// one account's token is never paired with another's address; what was last read from
// or written to it is kept in memory so the synchronous reads stay synchronous. A
// sign-in waits for its own write (it may ask the user to unlock the keyring); the
// writes of refreshes run in the background.
//
// Signing out is recorded in the local settings before anything is deleted: while that
// mark stands nothing stored before it is restored, and the deletes are tried again at
// the next launch or restore until the keyring lets them through. The mark carries the
// sign-out's serial, and every session saved later carries the serial of the last
// sign-out before it, so a mark that outlives its sign-out never takes the next
// account's session. When neither the mark could be written nor everything deleted,
// both are tried again on a timer and at quit, and signOutUnfinished() says so.
//
// Every failure is thrown as a std::exception whose what() is the text to show
// (AuthError, the store's and the document client's own errors).
//
// The session, its refresh and the stored items are defined in AuthManager.cpp; the
// identity service's requests in AuthIdentityRequests.cpp, the browser sign-in in
// AuthBrowserSignIn.cpp and the Google sign-in in AuthGoogleSignIn.cpp.
class AuthManager : public engine::AuthManagerInterface {
    Q_OBJECT
    Q_PROPERTY(bool isRefreshing READ isRefreshing NOTIFY isRefreshingChanged)
public:
    static constexpr std::chrono::seconds kRefreshMargin{90};
    static constexpr std::chrono::seconds kDefaultTokenLifetime{3600};
    static constexpr std::chrono::milliseconds kRequestTimeout = std::chrono::seconds(60);

    static constexpr qint64 kMaxReplyBytes = 8 * 1024 * 1024;
    // The session: {"refreshToken", "uid", "email"} as JSON text, written in one step.
    static inline const QString sessionAccount = QStringLiteral("zuvaroda.session");
    // Where earlier versions kept the session's three values, one item each; read once
    // and moved into the session item.
    static inline const QString refreshTokenAccount = QStringLiteral("zuvaroda.refreshToken");
    static inline const QString emailAccount = QStringLiteral("zuvaroda.email");
    static inline const QString uidAccount = QStringLiteral("zuvaroda.uid");
    static inline const QString appleStateAccount = QStringLiteral("apple.web.state");
    static inline const QString appleVerifierAccount = QStringLiteral("apple.web.verifier");
    // What the user is told when no keyring could keep a sign-in.
    static inline const QString notRememberedText =
        QStringLiteral("You're signed in, but your keyring is locked or unavailable, so Tavi Voviz will ask you "
                       "to sign in again after it quits.");
    // The local setting that says the user signed out and stored items may remain; it
    // holds that sign-out's serial.
    static inline const QString signedOutSetting = QStringLiteral("tavi.account.signedOut");
    // The serial of the latest sign-out, kept after its mark goes.
    static inline const QString signOutSerialSetting = QStringLiteral("tavi.account.signOutSerial");
    // How often a sign-out that could neither be recorded nor finished is tried again.
    static constexpr std::chrono::seconds kSignOutRetryInterval{30};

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
        // The whole request's limit, however steadily its answer trickles in.
        std::chrono::milliseconds requestDeadline = http::kRequestDeadline;
        // The wall clock that expiries are measured on; the current time when empty.
        std::function<QDateTime()> now;
        // Opens the browser sign-in page; the desktop's URL handler when empty.
        std::function<bool(const QUrl &)> openBrowser;
        // The window a Google sign-in is shown over; the active window, else the first
        // visible top-level window, when empty.
        std::function<QWidget *()> presentingWindow;
        // The Google sign-in coordinator (not owned); the shared one when null.
        RRDSignIn *googleSignIn = nullptr;
        // The local settings file that keeps the sign-out mark; the app's when empty.
        QString settingsPath;
        // A reply body larger than this is an invalid answer.
        qint64 maxReplyBytes = kMaxReplyBytes;
        std::chrono::milliseconds signOutRetryInterval = kSignOutRetryInterval;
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

    // engine::AuthManagerInterface
    std::optional<AuthSession> session() const override { return m_session; }
    std::optional<QString> currentUID() const override;
    QCoro::Task<QString> validIDToken() override;
    void refreshIfNeeded() override;
    void restoreSession() override;
    QCoro::Task<> handleAppleCallback(QUrl url) override;

    std::optional<QString> currentEmail() const;
    bool isRefreshing() const { return m_refresh != nullptr; }
    // Whether a sign-out still waits for the keyring to delete what it stored.
    bool signOutPending() const;
    bool signOutUnfinished() const override;
    // Quitting: one more try at recording an unfinished sign-out, else at its deletes
    // (which the exit's keychain wait then covers).
    void finishSignOutAtQuit();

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
    // A sign-in succeeded but no keyring could keep it: it lasts until the app quits.
    void sessionNotRemembered();

private:
    struct StoredAccount {
        QString refreshToken;
        QString uid;
        QString email;
    };
    struct AppleAttempt {
        QString state;
        QString verifier;
    };
    // Words a service's refusal for the user (and logs it), from its status and body.
    using RefusalText = std::function<QString(int status, const QByteArray &body)>;
    enum class Completion { refresh, signIn };

    QDateTime now() const;
    bool needsRefresh(const AuthSession &session) const;
    // Posts to one of the identity platform's services and returns a success's body; no
    // answer throws `unreachable`, one that cannot be read is invalid, a refusal is
    // thrown as `refusal` words it.
    QCoro::Task<QByteArray> postForAnswer(QUrl url, QByteArray contentType, QByteArray body, QString unreachable,
                                          RefusalText refusal);
    QCoro::Task<> performRefresh(QString refreshToken, bool activateAccount, quint64 generation);
    QCoro::Task<> completeSession(AuthSession session, Completion kind, std::optional<double> lifetimeAtPublish,
                                  quint64 generation, quint64 signOuts);
    QCoro::Task<> storeSessionFrom(QJsonObject answer, QString fallbackEmail, quint64 signOuts);
    QCoro::Task<> signInWithCustomTokenFrom(QString token, QString fallbackEmail, quint64 signOuts);
    QCoro::Task<> signInWithIdpFrom(QString providerId, QString idToken, QString accessToken, quint64 signOuts);
    QCoro::Task<> restoreStoredSession();
    void startLoadingStoredItems();
    QCoro::Task<> loadStoredItems(std::shared_ptr<SharedCompletion> done);
    // The stored session, unless it was saved before the sign-out `mark` stands for.
    QCoro::Task<std::optional<StoredAccount>> readStoredAccount(quint64 signOuts, std::optional<qint64> mark);
    QCoro::Task<> finishAppleSignIn(QString code, QString verifier, quint64 signOuts);
    QCoro::Task<std::optional<AppleAttempt>> pendingAppleAttempt();
    QCoro::Task<> keepAppleAttempt(QString state, QString verifier);
    void publish(const AuthSession &session);
    void endSessionEpoch();
    void rememberInBackground(const AuthSession &session);
    QCoro::Task<bool> saveSessionItem(StoredAccount account, bool userSignIn);
    // The serial of the sign-out whose deletes still wait, written or not.
    std::optional<qint64> signOutMark() const;
    bool changeSettings(const std::function<void(SettingsStore &)> &change);
    // True once the unwritten mark is on disk (or there is none).
    bool writeSignOutMark();
    void setSignOutUnfinished(bool unfinished);
    void retryUnfinishedSignOut();
    QCoro::Task<bool> purgeSignedOutItems();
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
    // What the keychain holds as far as this process knows.
    std::optional<StoredAccount> m_stored;
    bool m_storedWrittenSinceLoad = false;
    // Grows at every sign-out: a sign-in begun under an older value never publishes.
    quint64 m_signOuts = 0;
    // A session item was written since the last sign-out: the retried deletes of that
    // sign-out must leave it alone.
    bool m_sessionSavedSinceSignOut = false;
    std::unique_ptr<SettingsStore> m_settings;
    qint64 m_signOutSerial = 0;
    // A sign-out of this run whose mark the settings file has not taken yet.
    std::optional<qint64> m_unwrittenMark;
    bool m_signOutUnfinished = false;
    bool m_signOutRetrying = false;
    bool m_deletingAtQuit = false;
    QTimer *m_signOutRetry = nullptr;
    // The browser sign-in this process started; the keychain copy serves a callback
    // that arrives after a restart.
    std::optional<AppleAttempt> m_appleAttempt;
    // States of browser sign-ins whose callback already passed the check.
    QSet<QString> m_consumedAppleStates;
};

} // namespace tavi
